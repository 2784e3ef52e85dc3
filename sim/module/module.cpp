/*
 * Plays the device's side of the protocol over a qv_spp_io, with one thread reading and one
 * writing. read_loop gathers packets, records them and passes finished requests to handle, which
 * works out the normal answer, lets a responder or a rule replace it, and queues the reply.
 * send_loop writes replies when they are due and, while video is on, generated frames with their
 * box lists. mu_ guards the state the threads share; write_mu_ keeps the bytes of one reply
 * together. Where both are held, write_mu_ is taken first.
 */
#include "module.h"

#include "spp_wire.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Each transport call waits at most this long, so that the threads notice a
// stop or a vanish promptly.
constexpr int kIoTimeoutMs = 100;
// Pause after a failed read before the next one (a cut link fails at once).
constexpr auto kReadFailurePause = std::chrono::milliseconds(20);
// Largest single write call.
constexpr size_t kMaxWrite = 1u << 30;
// Fills what a rule's payload_size adds beyond the end of the payload.
constexpr uint8_t kPadByte = 0xA5;

uint32_t load_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (8 * i));
}

// Copies the record's memory as it stands, so T must be trivially copyable and laid out as it goes
// over the wire.
template <typename T>
Bytes bytes_of(const T &record)
{
	std::vector<uint8_t> v(sizeof(T));
	memcpy(v.data(), &record, sizeof(T));
	return v;
}

// The counterpart of bytes_of: a payload of any other length than T's is refused and *out is left
// untouched.
template <typename T>
bool read_record(const Request &req, T *out)
{
	if (!req.complete() || req.size != sizeof(T))
		return false;
	memcpy(out, req.payload.data(), sizeof(T));
	return true;
}

// Rebuilds the header's checksum after its reserved bits were changed.
void reseal(spp_header &h)
{
	// The field is zeroed first so that its old value does not count. It then holds the 16-bit
	// complement of the sum: for a sum of 0x1234 it becomes 0xEDCC.
	h.checksum = 0;
	h.checksum = static_cast<uint16_t>(0x10000 - checksum(&h));
}

// Moves the bytes from the next magic byte on to the front of the 16 gathered
// and returns how many were kept.
uint32_t resynchronise(uint8_t *header)
{
	// The search starts at the second byte, so at least one byte is dropped and the reader cannot
	// meet the same bad header again. With the next magic byte at offset 5, 11 bytes are kept;
	// with none, 0.
	const uint8_t *next = std::find(header + 1, header + SPP_HEADER_SIZE, uint8_t(SPP_MAGIC));
	uint32_t kept = static_cast<uint32_t>(header + SPP_HEADER_SIZE - next);
	memmove(header, next, kept);
	return kept;
}

// Eight bars of 75 % colour, as Y, U, V.
constexpr uint8_t kBars[8][3] = {
	{ 180, 128, 128 }, { 162, 44, 142 }, { 131, 156, 44 }, { 112, 72, 58 },
	{ 84, 184, 198 },  { 65, 100, 212 }, { 35, 212, 114 }, { 16, 128, 128 },
};

} // namespace

// ---- Checksum

void Checksum::add(const uint8_t *data, size_t size)
{
	// Complete a word left partial by an earlier call first.
	while (tail_size_ != 0 && size != 0) {
		tail_[tail_size_++ & 3] = *data++;
		size--;
		if (tail_size_ == 4) {
			sum_ += load_le32(tail_);
			tail_size_ = 0;
		}
	}
	// Whole words are summed modulo 2^32. memcpy is used because data may start at any address.
	const size_t words = size / 4;
	uint32_t sum = 0;
	for (size_t i = 0; i < words; i++) {
		uint32_t w;
		memcpy(&w, data + 4 * i, 4);
		sum += w; // the targets are little-endian
	}
	sum_ += sum;
	// At most three bytes are left here; the mask tells the compiler so.
	for (size_t i = words * 4; i < size; i++)
		tail_[tail_size_++ & 3] = data[i];
}

// Adds the 0 to 3 bytes left over to the sum without changing the state, so more data may still
// follow. These bytes are placed high to low, above an empty lowest byte: 01 02 03 04 05 gives
// 0x04030201 + 0x0500 = 0x04030701.
uint32_t Checksum::value() const
{
	uint32_t tail = 0;
	for (size_t i = 0; i < tail_size_; i++)
		tail = (tail + tail_[i]) << 8;
	return sum_ + tail;
}

// Appends the sum of the bytes that follow these ones. This works only when the bytes so far end
// on a word boundary, as next grouped its words from its own first byte. Otherwise nothing is
// changed, and the caller has to add the bytes themselves.
bool Checksum::merge(const Checksum &next)
{
	if (tail_size_ != 0)
		return false;
	sum_ += next.sum_;
	memcpy(tail_, next.tail_, sizeof(tail_));
	tail_size_ = next.tail_size_;
	return true;
}

uint32_t checksum_of(std::span<const uint8_t> bytes)
{
	Checksum c;
	c.add(bytes.data(), bytes.size());
	return c.value();
}

// ---- Frames and boxes

bool valid_config(const qv_camera_config &c)
{
	if (c.width < 1 || c.width > 0xFFFF || c.height < 1 || c.height > 0xFFFF)
		return false;
	if (c.fps < 1 || c.fps > kMaxFps)
		return false;
	// Computed in 64 bits: 2 x 65535 x 65535 does not fit in 32.
	return 2 * uint64_t(c.width) * uint64_t(c.height) <= kMaxFrameBytes;
}

qv_camera_config default_config()
{
	return { 640, 480, 30, 1 };
}

// Draws YUYV colour bars that move one pixel to the right with each sequence number, wrapping at
// the edge. Sizes below 1 or above kMaxFrameBytes give an empty vector.
std::vector<uint8_t> test_pattern(int width, int height, uint32_t sequence)
{
	if (width < 1 || height < 1 || 2 * uint64_t(width) * uint64_t(height) > kMaxFrameBytes)
		return {};
	const size_t stride = 2 * size_t(width);
	std::vector<uint8_t> frame(stride * height);
	for (int y = 0; y < height; y++) {
		uint8_t *row = frame.data() + stride * y;
		for (int x = 0; x < width; x++) {
			// The width is added before the subtraction so that the result cannot go below zero.
			// At width 640 and sequence 1, x = 0 becomes 639, in the last bar, and x = 80 becomes
			// 79, still in the first.
			const uint32_t shifted =
			    uint32_t((x + uint64_t(width) - sequence % width) % width);
			const uint8_t *bar = kBars[shifted * 8 / width];
			// The ramp adds 0 to 15 to the brightness; the highest base is 180, so the byte does
			// not overflow.
			row[2 * x] = uint8_t(bar[0] + (x + y + sequence) % 16);
			// Two neighbouring pixels share one U and one V: even columns carry U, odd ones V.
			row[2 * x + 1] = (x % 2 == 0) ? bar[1] : bar[2];
		}
	}
	return frame;
}

BoxPayload make_boxes(uint32_t device, uint32_t sequence, int width, int height)
{
	BoxPayload p{ device, sequence, {} };
	// The number of boxes runs from 0 to kMaxBoxes and starts over, so empty and full lists both
	// occur.
	const uint32_t count = sequence % (kMaxBoxes + 1);
	const uint32_t w = uint32_t(std::max(width, 1)), h = uint32_t(std::max(height, 1));
	for (uint32_t i = 0; i < count; i++) {
		// Depends on the arguments alone, so a receiver can work out the same boxes for
		// comparison. The unsigned arithmetic may wrap.
		uint32_t seed = sequence * 2654435761u + i * 40503u + device * 977u;
		Box b;
		b.x = int32_t(seed % w);
		b.y = int32_t((seed >> 8) % h);
		// The size is limited to the room left of the edge: with width 640 and x = 600 it is 1 to
		// 40, so the box ends at 640 at most.
		b.w = int32_t(1 + (seed >> 4) % (w - uint32_t(b.x)));
		b.h = int32_t(1 + (seed >> 12) % (h - uint32_t(b.y)));
		p.boxes.push_back(b);
	}
	return p;
}

// Writes magic, device, sequence and count, then 16 bytes a box, then a checksum over all that
// precedes it, in little-endian order. Boxes beyond kMaxBoxes are left out, and count says how
// many were written.
std::vector<uint8_t> encode_boxes(const BoxPayload &p)
{
	const size_t count = std::min<size_t>(p.boxes.size(), kMaxBoxes);
	std::vector<uint8_t> out(kBoxHeaderSize + 16 * count + 4);
	store_le32(&out[0], kBoxMagic);
	store_le32(&out[4], p.device);
	store_le32(&out[8], p.sequence);
	store_le32(&out[12], uint32_t(count));
	for (size_t i = 0; i < count; i++) {
		const Box &b = p.boxes[i];
		uint8_t *at = &out[kBoxHeaderSize + 16 * i];
		store_le32(at, uint32_t(b.x));
		store_le32(at + 4, uint32_t(b.y));
		store_le32(at + 8, uint32_t(b.w));
		store_le32(at + 12, uint32_t(b.h));
	}
	const size_t body = out.size() - 4;
	store_le32(&out[body], checksum_of({ out.data(), body }));
	return out;
}

// Reads what encode_boxes writes. Bytes after the checksum are ignored, so available may be larger
// than the list.
std::optional<BoxPayload> decode_boxes(const uint8_t *data, size_t available)
{
	if (!data || available < kBoxHeaderSize + 4 || load_le32(data) != kBoxMagic)
		return std::nullopt;
	// The count is held to kMaxBoxes before it is used to compute a length; that length is then
	// checked against available before the checksum is read.
	const uint32_t count = load_le32(data + 12);
	if (count > kMaxBoxes)
		return std::nullopt;
	const size_t body = kBoxHeaderSize + 16 * size_t(count);
	if (available < body + 4 || checksum_of({ data, body }) != load_le32(data + body))
		return std::nullopt;
	BoxPayload p{ load_le32(data + 4), load_le32(data + 8), {} };
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *at = data + kBoxHeaderSize + 16 * i;
		p.boxes.push_back({ int32_t(load_le32(at)), int32_t(load_le32(at + 4)),
		                    int32_t(load_le32(at + 8)), int32_t(load_le32(at + 12)) });
	}
	return p;
}

// ---- Packets

Bytes::Bytes(std::vector<uint8_t> bytes)
    : buffer_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      size_(buffer_->size())
{
}

// A view into a shared buffer, without copying. Offset and size are clipped to what the buffer
// holds, and a null buffer gives an empty view.
Bytes::Bytes(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset, size_t size)
    : buffer_(std::move(buffer))
{
	const size_t have = buffer_ ? buffer_->size() : 0;
	offset_ = std::min(offset, have);
	size_ = std::min(size, have - offset_);
}

Bytes Bytes::window(size_t offset, size_t size) const
{
	// The offset counts from the start of this view, not of the buffer, and the result cannot
	// reach beyond this view.
	offset = std::min(offset, size_);
	return Bytes(buffer_, offset_ + offset, std::min(size, size_ - offset));
}

// Cuts the payload into packets of at most SPP_MAX_DATA bytes, all but the last marked as having
// more to follow. The loop body runs first, so an empty payload still makes one packet. One byte
// over the limit makes two packets, the second of 1 byte.
Reply make_reply(uint16_t msg_type, uint32_t arg, Bytes payload)
{
	Reply r;
	size_t sent = 0;
	do {
		OutPacket p;
		p.msg_type = msg_type;
		p.arg = arg;
		p.payload = payload.window(sent, SPP_MAX_DATA);
		sent += p.payload.size();
		p.more = sent < payload.size();
		r.packets.push_back(std::move(p));
	} while (sent < payload.size());
	return r;
}

namespace {

// The payload cut at the rule's boundaries, which must increase; a boundary
// past the end is clipped.
Reply split_reply(uint16_t msg_type, uint32_t arg, const Bytes &payload,
                  const std::vector<uint32_t> &split_at)
{
	Reply r;
	size_t from = 0;
	auto add = [&](size_t to) {
		OutPacket p;
		p.msg_type = msg_type;
		p.arg = arg;
		p.payload = payload.window(from, to - from);
		p.more = true;
		r.packets.push_back(std::move(p));
		from = to;
	};
	// A boundary that does not increase makes an empty packet. Ten bytes cut at 4, 4 and 100 give
	// packets of 4, 0, 6 and 0 bytes, the last one from the closing add.
	for (uint32_t at : split_at)
		add(std::clamp<size_t>(at, from, payload.size()));
	add(payload.size());
	r.packets.back().more = false;
	return r;
}

// Applies the rule's changes in a fixed order: replace the payload, resize it, replace arg, then
// cut it into packets. payload_size therefore also acts on a payload the rule supplied. A dropped
// answer is a reply without packets, which send_loop takes off the queue without counting it.
Reply apply_rule(const Rule &rule, uint16_t msg_type, uint32_t arg, Bytes payload)
{
	Reply r;
	if (rule.drop)
		return r;
	if (rule.payload)
		payload = Bytes(*rule.payload);
	if (rule.payload_size) {
		std::vector<uint8_t> resized(payload.data(), payload.data() + payload.size());
		resized.resize(*rule.payload_size, kPadByte);
		payload = Bytes(std::move(resized));
	}
	if (rule.arg)
		arg = *rule.arg;
	r = rule.split_at.empty() ? make_reply(msg_type, arg, payload)
	                          : split_reply(msg_type, arg, payload, rule.split_at);
	r.delay = rule.delay;
	// There is a first packet here, as both ways of cutting make at least one.
	r.packets.front().garbage_before = rule.garbage_before;
	for (OutPacket &p : r.packets) {
		p.reserved_flags = rule.reserved_flags;
		p.reserved = rule.reserved;
	}
	return r;
}

} // namespace

// ---- Module: life

Module::Module(const qv_spp_io &io)
    : io_(io),
      config_(default_config()), version_{ kFirmwareVersion, { kHardwareRevision, kSerialNumber } }
{
	// Without both transport functions there is nothing to serve over.
	if (!io_.read_fn || !io_.write_fn)
		return;
	// Started last, when the state the threads use has been set up.
	sender_ = std::thread([this] { send_loop(); });
	reader_ = std::thread([this] { read_loop(); });
}

Module::~Module()
{
	{
		// Set under the lock, so that a thread which has just checked stop_ and is about to wait
		// cannot miss the notification.
		std::lock_guard lock(mu_);
		stop_ = true;
	}
	cv_.notify_all();
	if (reader_.joinable())
		reader_.join();
	if (sender_.joinable())
		sender_.join();
}

void Module::vanish()
{
	{
		// This lock is released before write_mu_ is taken below. write_reply takes them in the
		// opposite order, so holding both here could deadlock.
		std::lock_guard lock(mu_);
		vanished_ = true;
		queue_.clear();
		video_ = false;
	}
	cv_.notify_all();
	// A write under way gives up at its next step; once it has, nothing
	// more goes out.
	std::lock_guard wait_for_writes(write_mu_);
}

// ---- Module: scripting and state

void Module::add_rule(const Rule &rule)
{
	std::lock_guard lock(mu_);
	rules_.push_back(rule);
}

void Module::clear_rules()
{
	std::lock_guard lock(mu_);
	rules_.clear();
}

void Module::set_responder(Responder responder)
{
	std::lock_guard lock(mu_);
	responder_ = std::move(responder);
}

void Module::set_transfer_layout(TransferLayout layout)
{
	std::lock_guard lock(mu_);
	layout_ = std::move(layout);
}

void Module::inject(std::span<const uint8_t> bytes)
{
	// Waits for a reply being written, so the injected bytes land between two replies and not
	// inside one. They are not counted in stats_.
	std::lock_guard lock(write_mu_);
	write_all(bytes.data(), bytes.size());
}

qv_camera_config Module::config() const
{
	std::lock_guard lock(mu_);
	return config_;
}

bool Module::camera_on() const
{
	std::lock_guard lock(mu_);
	return camera_;
}

bool Module::video_on() const
{
	std::lock_guard lock(mu_);
	return video_;
}

bool Module::set_camera_config(const qv_camera_config &c)
{
	// Everything in config_ passes this check, which send_loop relies on when it divides by fps. A
	// refused configuration leaves the old one in force. An accepted one applies from the next
	// video frame.
	if (!valid_config(c))
		return false;
	std::lock_guard lock(mu_);
	config_ = c;
	return true;
}

void Module::set_version(const qv_version_info &v)
{
	std::lock_guard lock(mu_);
	version_ = v;
}

void Module::set_hw_test(const qv_hw_test &t)
{
	std::lock_guard lock(mu_);
	hw_test_ = t;
}

std::vector<uint8_t> Module::blob_parms() const
{
	std::lock_guard lock(mu_);
	return blob_parms_;
}

std::vector<uint8_t> Module::mean_std() const
{
	std::lock_guard lock(mu_);
	return mean_std_;
}

std::vector<uint8_t> Module::boxes() const
{
	std::lock_guard lock(mu_);
	return boxes_;
}

std::vector<UploadResult> Module::uploads() const
{
	std::lock_guard lock(mu_);
	return uploads_;
}

Stats Module::stats() const
{
	std::lock_guard lock(mu_);
	return stats_;
}

void Module::set_record_limit(size_t bytes)
{
	std::lock_guard lock(mu_);
	record_limit_ = bytes;
}

Record Module::received() const
{
	std::lock_guard lock(mu_);
	return received_;
}

void Module::clear_received()
{
	std::lock_guard lock(mu_);
	received_.clear();
}

bool Module::wait_received(const std::function<bool(const Record &)> &pred,
                           std::chrono::milliseconds timeout) const
{
	// pred runs with mu_ held, so it should look at the record it is given and not call methods
	// that take mu_. record wakes this wait after each packet. On a time-out the result is what
	// pred says at that moment.
	std::unique_lock lock(mu_);
	return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

// ---- Module: reading

// Bytes read (0 on a time-out), or -1 after a failure, a vanish or a stop.
int Module::read_some(uint8_t *buf, uint32_t size)
{
	// After a vanish the transport is not read any more. The thread sleeps here until the module
	// is destroyed, instead of returning again and again to read_loop.
	if (vanished_) {
		std::unique_lock lock(mu_);
		cv_.wait(lock, [&] { return stop_.load(); });
		return -1;
	}
	int r = io_.read_fn(io_.read_ctx, buf, static_cast<int>(size), kIoTimeoutMs);
	if (r >= 0 && static_cast<uint32_t>(r) <= size)
		return r;
	// Also reached when the transport claims more bytes than were asked for. The pause keeps a
	// dead link from using up the processor, and a stop or a vanish cuts it short.
	std::unique_lock lock(mu_);
	cv_.wait_for(lock, kReadFailurePause, [&] { return stop_.load() || vanished_.load(); });
	return -1;
}

// Gathers a header, then its payload, asking the transport just for the bytes still missing. have
// counts the bytes of the part being gathered and goes back to 0 when the part changes.
// header_acceptable has to refuse a data_size above SPP_MAX_DATA, the size of the payload buffer.
void Module::read_loop()
{
	std::vector<uint8_t> payload(SPP_MAX_DATA);
	spp_header header;
	auto *header_bytes = reinterpret_cast<uint8_t *>(&header);
	uint32_t have = 0;
	bool in_payload = false;
	Checksum sum;

	while (!stopping()) {
		if (!in_payload && have == SPP_HEADER_SIZE) {
			if (header_acceptable(header)) {
				in_payload = true;
				have = 0;
				sum = Checksum();
			} else {
				uint32_t kept = resynchronise(header_bytes);
				std::lock_guard lock(mu_);
				stats_.discarded_bytes += SPP_HEADER_SIZE - kept;
				have = kept;
			}
			continue;
		}
		// Tested before reading, so a packet without payload is delivered at once and no read of 0
		// bytes is made.
		if (in_payload && have == header.data_size) {
			on_packet(header, payload.data(), sum);
			in_payload = false;
			have = 0;
			continue;
		}
		uint8_t *dest = in_payload ? payload.data() + have : header_bytes + have;
		uint32_t missing = (in_payload ? header.data_size : SPP_HEADER_SIZE) - have;
		int r = read_some(dest, missing);
		if (r < 0) {
			// The link failed: what was gathered of this packet is lost.
			in_payload = false;
			have = 0;
			continue;
		}
		if (in_payload)
			sum.add(dest, r);
		// After a time-out r is 0: nothing changes, and the loop gets to check for a stop.
		have += r;
	}
}

void Module::record(const spp_header &h, const uint8_t *data, const Checksum &sum)
{
	Received rec{ header_kind(h), h.flags,     h.reserved,  h.msg_type,
		      h.arg,          h.data_size, sum.value(), {} };
	{
		std::lock_guard lock(mu_);
		// Only the start of the payload is kept, up to the limit; data_size and the checksum still
		// describe all of it.
		size_t keep = std::min<size_t>(h.data_size, record_limit_);
		rec.head.assign(data, data + keep);
		// Drops the older half at once, so that a full record does not have to be shifted for
		// every new packet.
		if (received_.size() >= kMaxRecords)
			received_.erase(received_.begin(), received_.begin() + kMaxRecords / 2);
		received_.push_back(std::move(rec));
	}
	cv_.notify_all();
}

// Requests are handled once all their packets are in; other kinds are only
// recorded. A request packet that does not continue the one being gathered
// (another type or arg) ends that one unhandled.
void Module::on_packet(const spp_header &h, const uint8_t *data, const Checksum &sum)
{
	record(h, data, sum);
	if (header_kind(h) != SPP_KIND_REQ)
		return;
	if (gathering_ && (gathering_->msg_type != h.msg_type || gathering_->arg != h.arg)) {
		gathering_.reset();
		gathered_.clear();
	}
	// A request in a single packet is handled straight from the read buffer, along with the
	// checksum already computed for it.
	if (!gathering_ && !header_more(h)) {
		handle({ h.msg_type, h.arg, { data, h.data_size }, h.data_size }, &sum);
		return;
	}
	if (!gathering_) {
		gathering_ = h;
		gathered_size_ = 0;
	}
	// The bytes kept stop at kMaxMessage while gathered_size_ goes on counting, so an oversized
	// request still reports its true size. room cannot go below zero.
	size_t room = kMaxMessage - std::min<size_t>(gathered_.size(), kMaxMessage);
	gathered_.insert(gathered_.end(), data, data + std::min<size_t>(room, h.data_size));
	gathered_size_ += h.data_size;
	if (header_more(h))
		return;
	// No checksum is passed here, since the packets' separate sums were not joined; upload then
	// sums the bytes itself.
	handle({ h.msg_type, h.arg, gathered_, gathered_size_ }, nullptr);
	gathering_.reset();
	gathered_.clear();
	gathered_.shrink_to_fit();
}

// ---- Module: answering

void Module::handle(const Request &req, const Checksum *sum)
{
	// Worked out first, with its effects on the module's state, whatever the script does next: a
	// rule that drops the answer to a camera request still leaves the camera switched.
	std::optional<Answer> normal = normal_answer(req, sum);
	if (std::optional<Reply> reply = scripted(req, normal))
		enqueue(std::move(*reply));
}

// Chooses the reply: the responder's if it gives one, else the first matching rule's in the order
// they were added, else the normal answer. A request answered by the responder does not use up a
// rule.
std::optional<Reply> Module::scripted(const Request &req, const std::optional<Answer> &normal)
{
	Responder responder;
	{
		// Copied so that the responder is called without mu_ held and may call the module's own
		// methods.
		std::lock_guard lock(mu_);
		responder = responder_;
	}
	if (responder) {
		std::optional<Reply> plain;
		if (normal)
			plain = make_reply(req.msg_type, normal->arg, normal->payload);
		if (std::optional<Reply> own = responder(req, plain ? &*plain : nullptr))
			return own;
	}

	std::lock_guard lock(mu_);
	for (auto it = rules_.begin(); it != rules_.end(); ++it) {
		const Rule &rule = *it;
		if (rule.msg_type != req.msg_type ||
		    (rule.request_arg && *rule.request_arg != req.arg))
			continue;
		// A request that normally gets no answer is skipped by the rule unless the rule asks for
		// one.
		if (!normal && !rule.answer)
			continue;
		Answer base = normal ? *normal : Answer{};
		Reply reply = apply_rule(rule, req.msg_type, base.arg, base.payload);
		// The reply is complete before the rule is erased, as rule refers to the erased element.
		// With uses = 1 the first matching request gets the rule and the next one the normal
		// answer.
		if (it->uses != Rule::kAlways && --it->uses <= 0)
			rules_.erase(it);
		return reply;
	}
	if (!normal)
		return std::nullopt;
	return make_reply(req.msg_type, normal->arg, normal->payload);
}

void Module::enqueue(Reply reply)
{
	{
		std::lock_guard lock(mu_);
		if (vanished_)
			return;
		// The braces evaluate from left to right, so delay is read before reply is moved away.
		// Replies leave in queue order: one delayed by 500 ms also holds back those queued after
		// it.
		queue_.push_back({ Clock::now() + reply.delay, std::move(reply) });
	}
	cv_.notify_all();
}

// Carries out the request and returns its answer, or nothing for messages that get none. The lock
// is taken case by case because the handlers called here take it themselves.
std::optional<Module::Answer> Module::normal_answer(const Request &req, const Checksum *sum)
{
	switch (req.msg_type) {
	case QV_MSG_CAMERA:
		return camera(req);
	case QV_MSG_CAMERA_VIDEO:
		return video(req);
	case QV_MSG_PING:
		return Answer{};
	case QV_MSG_VERSION: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(version_) };
	}
	case QV_MSG_SET_CAMERA_CONFIG:
		return set_config(req);
	case QV_MSG_GET_CAMERA_CONFIG: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(config_) };
	}
	case QV_MSG_HARDWARE_TEST: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(hw_test_) };
	}
	case QV_MSG_GET_FRAME:
		return frame(req);
	case QV_MSG_SET_BLOB_PARMS:
		return entries(req, blob_parms_);
	case QV_MSG_SET_BLOB_MEAN_STD:
		return entries(req, mean_std_);
	case QV_MSG_FIRST_BOX_IMAGE:
		// The boxes are kept if their length is right, but the message is not answered either way.
		entries(req, boxes_);
		return std::nullopt;
	case QV_MSG_UPDATE_MODEL:
	case QV_MSG_UPDATE_FIRMWARE:
	case QV_MSG_UPDATE_MODEL_2:
		return upload(req, sum);
	default:
		return Answer{ kUnknownMessage, {} };
	}
}

std::optional<Module::Answer> Module::camera(const Request &req)
{
	if (req.arg > 1)
		return Answer{ kBadArg, {} };
	std::lock_guard lock(mu_);
	// Switching the camera off also ends the video. Switching it on again does not bring the video
	// back; the host has to ask for it.
	camera_ = req.arg == 1;
	if (!camera_)
		video_ = false;
	return Answer{};
}

std::optional<Module::Answer> Module::video(const Request &req)
{
	if (req.arg != 1)
		return Answer{ kBadArg, {} };
	{
		std::lock_guard lock(mu_);
		if (!camera_)
			return Answer{ kCameraOff, {} };
		// A repeated request leaves a running video alone. A new start counts from 0 and makes the
		// first frame due at once.
		if (!video_) {
			video_ = true;
			video_sequence_ = 0;
			next_frame_ = Clock::now();
		}
	}
	cv_.notify_all();
	return Answer{};
}

std::optional<Module::Answer> Module::set_config(const Request &req)
{
	qv_camera_config c;
	if (!read_record(req, &c))
		return Answer{ kBadLength, {} };
	if (!set_camera_config(c))
		return Answer{ kBadConfig, {} };
	return Answer{};
}

std::optional<Module::Answer> Module::frame(const Request &req)
{
	std::unique_lock lock(mu_);
	// A copy, because the configuration may change while the lock is released below. The cache is
	// labelled with the size that was drawn, so a later request notices a change.
	const qv_camera_config c = config_;
	if (req.arg == 0) {
		// For 640 x 480 this reports a stride of 1280 and a size of 614400 bytes.
		qv_frame_info info{ c.width, c.height, 2 * c.width, 2 * c.width * c.height, 0 };
		return Answer{ kOk, bytes_of(info) };
	}
	if (req.arg != QV_FRAME_DATA_ARG)
		return Answer{ kBadArg, {} };
	if (!frame_cache_ || frame_cache_width_ != c.width || frame_cache_height_ != c.height) {
		// Only this (the reader) thread fills the cache; a large frame is
		// drawn without holding up the others.
		lock.unlock();
		auto frame =
		    std::make_shared<const std::vector<uint8_t>>(test_pattern(c.width, c.height));
		lock.lock();
		frame_cache_ = std::move(frame);
		frame_cache_width_ = c.width;
		frame_cache_height_ = c.height;
	}
	// The answer shares the cached buffer, so a queued reply keeps its image even after the cache
	// has been replaced.
	return Answer{ kOk, Bytes(frame_cache_, 0, frame_cache_->size()) };
}

// Keeps count x 16 bytes of entries when the payload has exactly that length.
std::optional<Module::Answer> Module::entries(const Request &req, std::vector<uint8_t> &keep)
{
	// Multiplied in 64 bits: in 32 bits a count of 0x10000000 times 16 would wrap to 0 and match
	// an empty payload.
	if (!req.complete() || req.size != uint64_t(req.arg) * QV_ENTRY_SIZE)
		return Answer{ kBadLength, {} };
	std::lock_guard lock(mu_);
	keep.assign(req.payload.begin(), req.payload.end());
	return Answer{};
}

// An upload is a start message with the size, chunks whose arg is their offset, and an end message
// with the checksum. Open uploads are kept by message type, so different types can overlap.
std::optional<Module::Answer> Module::upload(const Request &req, const Checksum *sum)
{
	std::lock_guard lock(mu_);
	const uint32_t arg = req.arg;
	if (arg == uint32_t(QV_UPLOAD_ARG_START)) {
		// A new start discards an unfinished upload of the same type, even when the start itself
		// is then refused.
		open_uploads_.erase(req.msg_type);
		if (!req.complete() || req.size != 4)
			return Answer{ kBadLength, {} };
		open_uploads_[req.msg_type].size = load_le32(req.payload.data());
		return Answer{};
	}

	auto it = open_uploads_.find(req.msg_type);
	if (arg != uint32_t(QV_UPLOAD_ARG_END)) {
		// A chunk: never answered, even when it is out of place.
		if (it == open_uploads_.end())
			return std::nullopt;
		Upload &u = it->second;
		// Chunks of 6 and 4 bytes must carry arg 0 and 6. After a gap the counting goes on, but
		// the upload can no longer succeed.
		if (arg != u.received || !req.complete())
			u.contiguous = false;
		// Joining the packet's sum saves reading the bytes twice. After a 6-byte chunk two bytes
		// are left over, so merge refuses the next one and its bytes are added directly.
		if (!sum || !u.sum.merge(*sum))
			u.sum.add(req.payload.data(), req.payload.size());
		u.received += req.size;
		return std::nullopt;
	}

	// An end message of the wrong length leaves the upload open, so a correct one can still close
	// it.
	if (!req.complete() || req.size != 4)
		return Answer{ kBadLength, {} };
	UploadResult result{ req.msg_type,       0, 0, 0, load_le32(req.payload.data()),
		             kUploadNotAnnounced };
	if (it != open_uploads_.end()) {
		const Upload &u = it->second;
		result.announced = u.size;
		result.received = u.received;
		result.computed_sum = u.sum.value();
		// The first fault found decides: a gap hides a wrong size, and a wrong size hides a bad
		// checksum.
		result.verdict = !u.contiguous                               ? kUploadGap
		                 : u.received != u.size                      ? kUploadSizeMismatch
		                 : result.computed_sum != result.claimed_sum ? kUploadBadChecksum
		                                                             : kOk;
		open_uploads_.erase(it);
	}
	uploads_.push_back(result);
	return Answer{ result.verdict, {} };
}

// ---- Module: writing

void Module::send_loop()
{
	std::unique_lock lock(mu_);
	while (!stop_) {
		if (vanished_) {
			cv_.wait(lock, [&] { return stop_.load(); });
			break;
		}
		const auto now = Clock::now();
		// Answers that are due go before video frames. Only the front is looked at, which keeps
		// the replies in order.
		if (!queue_.empty() && queue_.front().due <= now) {
			Reply reply = std::move(queue_.front().reply);
			queue_.pop_front();
			// Released while writing, so the reader can go on taking requests; the loop looks at
			// all the state afresh afterwards.
			lock.unlock();
			write_reply(reply, reply.packets.empty() ? nullptr : &stats_.answers);
			lock.lock();
			continue;
		}
		if (video_ && next_frame_ <= now) {
			const qv_camera_config c = config_;
			const uint32_t sequence = video_sequence_++;
			const auto period = std::chrono::microseconds(1000000 / c.fps);
			// Keeps to the planned times rather than counting from the end of each send. After a
			// stall the schedule lies at most one period back: at 30 fps and 200 ms late, a couple
			// of frames follow at once instead of the whole backlog.
			next_frame_ = std::max(next_frame_ + period, now - period);
			lock.unlock();
			send_video_frame(sequence, c);
			lock.lock();
			continue;
		}
		// Sleeps until the earlier of the front reply and the next frame, or until notified when
		// neither is planned. Waking early does no harm, as the loop checks again.
		auto wake = Clock::time_point::max();
		if (!queue_.empty())
			wake = queue_.front().due;
		if (video_)
			wake = std::min(wake, next_frame_);
		if (wake == Clock::time_point::max())
			cv_.wait(lock);
		else
			cv_.wait_until(lock, wake);
	}
}

// Sends one frame and its two box lists as indications. The configuration is passed in, so the
// image, its size and the boxes agree even if the module's configuration changes meanwhile.
void Module::send_video_frame(uint32_t sequence, const qv_camera_config &c)
{
	auto send = [&](uint16_t type, uint32_t arg, std::vector<uint8_t> payload) {
		Reply r = make_reply(type, arg, std::move(payload));
		for (OutPacket &p : r.packets)
			p.kind = SPP_KIND_IND;
		write_reply(r, &stats_.indications[type]);
	};
	// 640 x 480 becomes 0x028001E0. valid_config limits both sides to 16 bits, so they do not
	// overlap.
	const uint32_t size_arg = uint32_t(c.width) << 16 | uint32_t(c.height);
	send(QV_IND_VIDEO_FRAME, size_arg, test_pattern(c.width, c.height, sequence));
	send(QV_IND_BOX_DEVICE, sequence,
	     encode_boxes(make_boxes(QV_IND_BOX_DEVICE, sequence, c.width, c.height)));
	send(QV_IND_SECOND_BOX_DEVICE, sequence,
	     encode_boxes(make_boxes(QV_IND_SECOND_BOX_DEVICE, sequence, c.width, c.height)));
	// Comes about once a second of video: at 30 fps with sequence 0, 30, 60 and so on.
	if (sequence % uint32_t(c.fps) == 0)
		send(QV_IND_MARKER, sequence, {});
}

// Writes every packet of the reply as one unit and counts it in *sent (a
// counter of stats_, or null), or as a write error when the transport refused
// it or the module stopped part-way. Counted before the write lock is let go,
// so that vanish() finds the counts final.
void Module::write_reply(const Reply &reply, uint64_t *sent)
{
	std::lock_guard write_lock(write_mu_);
	// Counted before the bytes go out, so that whoever has read the message
	// also sees it counted; taken back if the transport refuses it.
	if (sent) {
		std::lock_guard lock(mu_);
		(*sent)++;
	}
	bool ok = true;
	for (const OutPacket &p : reply.packets) {
		if (!(ok = write_packet(p)))
			break;
	}
	// One error for the whole reply; the packets after the failed one are not sent.
	if (!ok) {
		std::lock_guard lock(mu_);
		stats_.write_errors++;
		if (sent)
			(*sent)--;
	}
}

// Garbage goes out as a write of its own, then the header and the payload as
// the transfer layout cuts them.
bool Module::write_packet(const OutPacket &p)
{
	if (!write_all(p.garbage_before.data(), p.garbage_before.size()))
		return false;
	spp_header h;
	build_header(p.kind, p.more, p.msg_type, p.arg, static_cast<uint32_t>(p.payload.size()),
	             &h);
	if (p.reserved_flags || p.reserved) {
		// The mask keeps a rule from changing the other flags. The header was already sealed by
		// build_header, so its checksum has to be rebuilt.
		h.flags |= p.reserved_flags & SPP_FLAG_RESERVED;
		h.reserved = p.reserved;
		reseal(h);
	}
	return write_payload(reinterpret_cast<const uint8_t *>(&h), p.payload.span());
}

// The header (SPP_HEADER_SIZE bytes) and the payload in the writes of the
// transfer layout.
bool Module::write_payload(const uint8_t *header, std::span<const uint8_t> payload)
{
	TransferLayout layout;
	{
		std::lock_guard lock(mu_);
		layout = layout_;
	}
	// Splits that do not increase or do not lie inside the payload are skipped: 0, 512, 512 and
	// 4096 on 1000 bytes give ends 512 and 1000. The payload's own end is added last, so there is
	// at least one entry, even for an empty payload.
	std::vector<size_t> ends;
	for (uint32_t at : layout.payload_splits)
		if (at > (ends.empty() ? 0 : ends.back()) && at < payload.size())
			ends.push_back(at);
	ends.push_back(payload.size());

	bool ok;
	if (layout.header_with_payload) {
		// Joined in one buffer so that both go out in one write call, which a USB transport may
		// turn into one transfer.
		std::vector<uint8_t> joined(header, header + SPP_HEADER_SIZE);
		joined.insert(joined.end(), payload.begin(), payload.begin() + ends.front());
		ok = write_all(joined.data(), joined.size());
	} else {
		ok = write_all(header, SPP_HEADER_SIZE) && write_all(payload.data(), ends.front());
	}
	for (size_t i = 1; ok && i < ends.size(); i++)
		ok = write_all(payload.data() + ends[i - 1], ends[i] - ends[i - 1]);
	return ok;
}

// Writes all the bytes, going on after partial writes and time-outs until done, refused or
// stopped. With size 0 it succeeds without calling the transport, where a write of 0 bytes could
// send a zero-length packet.
bool Module::write_all(const uint8_t *buf, size_t size)
{
	while (size != 0) {
		if (stopping())
			return false;
		const int len = static_cast<int>(std::min(size, kMaxWrite));
		// The transport's write never modifies the buffer.
		int r = io_.write_fn(io_.write_ctx, const_cast<uint8_t *>(buf), len, kIoTimeoutMs);
		// A count above len breaks the transport's contract and would make size wrap around.
		if (r < 0 || r > len)
			return false;
		buf += r;
		size -= static_cast<size_t>(r);
	}
	return true;
}

} // namespace qv::sim
