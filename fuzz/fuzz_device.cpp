// Drives the device API (qv_init through the in-process link, then commands
// the input chooses) against the module stand-in, whose answers also come
// from the input through its Responder hook: payload sizes and bytes, args,
// packet splits, reserved bits, and between the packets of an answer stray
// packets of any kind and type, headers with a bad checksum or an oversized
// data_size, indications, lone magic bytes and garbage.
//
// Every awaited exchange ends with a complete answer: a final RSP packet of
// the awaited type without `more`. A model of the reader's framing
// (shadow_reader.h) runs over every byte the stand-in sends, so the harness
// knows what the library must see:
//   - nothing before the final packet may complete the exchange: a 0xD1 that
//     would start such a packet by accident is replaced;
//   - after each run of stray bytes, zeros complete whatever those bytes
//     started, so that the answer's own packets are read as sent;
//   - the total, the payload bytes and the arg the library must report, and
//     the indications its callbacks must get, are recorded and checked.
// One connection serves every input: each input ends with every exchange
// answered and every packet read.
//
// Input: a command byte and its operands, then the bytes its answers
// consume, and so on; the stand-in reads from the same input, in order,
// while the command waits. Past the end every byte reads as 0, which gives
// the plainest answer.

#include "module.h"
#include "qv.h"
#include "qv_api_internal.h"
#include "shadow_reader.h"
#include "socket_link.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace qvfuzz;
using qv::sim::Bytes;
using qv::sim::OutPacket;
using qv::sim::Reply;
using qv::sim::Request;

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("fuzz_device: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	abort();
}

// The input, read from the front; 0 past its end.
class Input
{
public:
	void reset(const uint8_t *data, size_t size)
	{
		p_ = data;
		n_ = size;
	}
	bool empty() const { return n_ == 0; }
	uint8_t u8()
	{
		if (!n_)
			return 0;
		n_--;
		return *p_++;
	}
	uint16_t u16()
	{
		uint16_t lo = u8();
		return uint16_t(lo | u8() << 8);
	}
	uint32_t u32()
	{
		uint32_t lo = u16();
		return lo | uint32_t(u16()) << 16;
	}

private:
	const uint8_t *p_ = nullptr;
	size_t n_ = 0;
};

// What the library must report for one awaited exchange, and what it sent.
struct Exchange {
	uint16_t msg_type = 0;
	uint32_t req_arg = 0;
	uint64_t req_size = 0;
	std::vector<uint8_t> request; // the request's payload, when small
	uint64_t total = 0;           // payload bytes of the answer's RSP packets
	std::vector<uint8_t> content; // those bytes
	uint32_t arg = 0;             // the final packet's arg
};

// An indication that reaches one of the harness's callbacks.
struct Indication {
	uint16_t msg_type;
	uint32_t arg;
	std::vector<uint8_t> payload;
};

struct Chunk {
	uint16_t msg_type;
	uint32_t offset;
	uint64_t size;
};

constexpr size_t kKeepRequest = 4096;
constexpr uint32_t kMaxFrameAnswer = 8u << 20;

// Everything below is guarded by g_mu: the responder (the stand-in's reader
// thread), the callbacks (the library's reader thread) and the input's thread
// use it.
std::mutex g_mu;
Input g_in;
std::deque<Exchange> g_exchanges;
std::deque<Indication> g_inds;
// The library's reader has completed a packet: every answer is one.
bool g_reader_has_dispatched = false;
std::vector<Chunk> g_chunks;
int64_t g_info_size = -1; // the frame size in the last frame-info answer

// Payload bytes: from the input when few, else a pattern it seeds.
std::vector<uint8_t> fill(size_t n)
{
	std::vector<uint8_t> v(n);
	if (n <= 64) {
		for (auto &b : v)
			b = g_in.u8();
	} else {
		pattern(v.data(), n, g_in.u8());
	}
	return v;
}

// Builds one answer and records what the library must make of it.
class Builder
{
public:
	Builder(const Request &req, const Reply &normal) : req_(req), normal_(normal)
	{
		shadow_.set_dispatched(g_reader_has_dispatched);
		ex_.msg_type = req.msg_type;
		ex_.req_arg = req.arg;
		ex_.req_size = req.size;
		if (req.complete() && req.payload.size() <= kKeepRequest)
			ex_.request.assign(req.payload.begin(), req.payload.end());
	}

	Reply build()
	{
		std::vector<uint8_t> payload = choose_payload();
		const uint32_t final_arg = choose_arg();
		const uint8_t shape = g_in.u8();
		uint8_t reserved_flags = 0;
		uint16_t reserved = 0;
		if (shape & 4) {
			reserved_flags = g_in.u8() & 0x3E;
			reserved = g_in.u16();
		}

		// Cut the payload where the input says, never above SPP_MAX_DATA.
		std::vector<size_t> pieces;
		size_t left = payload.size();
		for (int i = 0; i < (shape & 3); i++) {
			uint8_t c = g_in.u8();
			size_t n = c < 0x80 ? c : c < 0xC0 ? size_t(c - 0x80) * 4096 : kMaxData;
			n = std::min(n, left);
			pieces.push_back(n);
			left -= n;
		}
		pieces.push_back(left);
		std::vector<size_t> cut;
		for (size_t n : pieces) {
			do {
				size_t part = std::min<size_t>(n, kMaxData);
				cut.push_back(part);
				n -= part;
			} while (n);
		}

		Reply reply;
		size_t from = 0;
		for (size_t i = 0; i < cut.size(); i++) {
			const int segments = g_in.u8() % 4;
			for (int s = 0; s < segments; s++)
				add_segment(make_segment());
			const bool last = i + 1 == cut.size();
			reply.packets.push_back(
			    make_piece(std::vector<uint8_t>(payload.begin() + from,
			                                    payload.begin() + from + cut[i]),
			               !last, last ? final_arg : final_arg ^ 0x5A5A5A5Au,
			               reserved_flags, reserved));
			from += cut[i];
		}
		ex_.arg = final_arg;
		return reply;
	}

	Exchange &exchange() { return ex_; }
	std::vector<Indication> &indications() { return inds_; }

private:
	// A packet of the awaited type that ends the exchange.
	bool completes(const Packet &p) const
	{
		return p.kind() == SPP_KIND_RSP && p.msg_type() == req_.msg_type && !p.more();
	}

	void commit(const Packet &p)
	{
		if (p.kind() == SPP_KIND_RSP && p.msg_type() == req_.msg_type) {
			ex_.total += p.data_size();
			ex_.content.insert(ex_.content.end(), p.payload.begin(), p.payload.end());
		} else if (p.kind() == SPP_KIND_IND) {
			// A frame that follows lost bytes is dropped: it may be the
			// rest of one whose start was lost.
			const bool reaches =
			    (p.msg_type() == QV_IND_VIDEO_FRAME && (p.arg() & 0xFFFF) &&
			     !p.after_break) ||
			    p.msg_type() == QV_IND_BOX_DEVICE ||
			    p.msg_type() == QV_IND_SECOND_BOX_DEVICE;
			if (reaches)
				inds_.push_back({ p.msg_type(), p.arg(), p.payload });
		}
	}

	std::vector<uint8_t> normal_payload() const
	{
		std::vector<uint8_t> v;
		for (const OutPacket &p : normal_.packets)
			v.insert(v.end(), p.payload.data(), p.payload.data() + p.payload.size());
		return v;
	}

	std::vector<uint8_t> frame_info()
	{
		qv_frame_info info{};
		info.width = g_in.u16();
		info.height = g_in.u16();
		info.stride = g_in.u16();
		const uint8_t m = g_in.u8();
		if (m < 0xA0)
			info.size = g_in.u16();
		else if (m < 0xE0)
			info.size = (m - 0xA0 + 1) * 0x20000;
		else if (m < 0xF0)
			info.size = -int32_t(g_in.u8()) - 1;
		else
			info.size = int32_t(g_in.u32());
		info.extra = g_in.u8();
		std::vector<uint8_t> v(sizeof(info));
		memcpy(v.data(), &info, sizeof(info));
		return v;
	}

	std::vector<uint8_t> choose_payload()
	{
		const uint8_t mode = g_in.u8();
		switch (mode & 3) {
		case 0:
			return normal_payload();
		case 1: // the length the library asks for
			switch (req_.msg_type) {
			case QV_MSG_VERSION:
			case QV_MSG_HARDWARE_TEST:
				return fill(12);
			case QV_MSG_GET_CAMERA_CONFIG:
				return fill(16);
			case QV_MSG_GET_FRAME:
				if (req_.arg == 0)
					return frame_info();
				return fill(g_info_size >= 0 && g_info_size <= kMaxFrameAnswer
				                ? size_t(g_info_size)
				                : 0);
			default:
				return {};
			}
		case 2:
			return fill(g_in.u8());
		default: {
			size_t n = g_in.u16();
			if (mode & 4)
				n <<= 6;
			return fill(n);
		}
		}
	}

	uint32_t choose_arg()
	{
		const uint8_t a = g_in.u8();
		if (a < 0xA0)
			return normal_.packets.back().arg;
		if (a < 0xE0)
			return a - 0xA0;
		return g_in.u32();
	}

	static std::vector<uint8_t> header(uint8_t flags, uint16_t reserved, uint16_t msg_type,
	                                   uint32_t size, uint32_t arg)
	{
		std::vector<uint8_t> h(kHeaderSize);
		make_header(h.data(), flags, reserved, msg_type, size, arg);
		return h;
	}

	std::vector<uint8_t> make_segment()
	{
		const uint8_t t = g_in.u8();
		switch (t % 6) {
		case 0: { // garbage
			std::vector<uint8_t> v(1 + g_in.u8() % 48);
			for (auto &b : v)
				b = g_in.u8();
			return v;
		}
		case 1: { // a well-formed packet of any kind and type
			uint8_t flags = g_in.u8();
			const uint16_t reserved = (t & 0x80) ? g_in.u16() : 0;
			const uint8_t s = g_in.u8();
			const uint16_t type = s < 0x80   ? req_.msg_type
			                      : s < 0xC0 ? s - 0x80
			                                 : g_in.u16();
			const uint32_t arg = g_in.u32();
			const uint8_t z = g_in.u8();
			const uint32_t size = z < 0xC0   ? z % 65
			                      : z < 0xF8 ? (z - 0xC0) * 1024u
			                                 : kMaxData - (z & 7);
			// An answer of the awaited type here continues the answer.
			if ((flags >> 6) == SPP_KIND_RSP && type == req_.msg_type)
				flags |= SPP_FLAG_MORE;
			// Video frames of several packets are gathered into one,
			// which this model does not follow: one packet each.
			if ((flags >> 6) == SPP_KIND_IND && type == QV_IND_VIDEO_FRAME)
				flags &= uint8_t(~SPP_FLAG_MORE);
			std::vector<uint8_t> v = header(flags, reserved, type, size, arg);
			std::vector<uint8_t> p = fill(size);
			v.insert(v.end(), p.begin(), p.end());
			return v;
		}
		case 2: { // a header the reader must not take
			const uint8_t b = g_in.u8();
			std::vector<uint8_t> v;
			if (b & 1) {
				v = header(g_in.u8(), 0, g_in.u16(), g_in.u8(), g_in.u32());
				put16(&v[2], le16(&v[2]) + (g_in.u8() | 1));
			} else {
				v = header(g_in.u8(), 0, g_in.u16(), kMaxData + 1 + g_in.u16(),
				           g_in.u32());
			}
			for (int n = b >> 3; n > 0; n--)
				v.push_back(g_in.u8());
			return v;
		}
		case 3: { // an indication
			const uint16_t type = 1 + g_in.u8() % 4;
			uint32_t arg;
			std::vector<uint8_t> p;
			if (type == QV_IND_VIDEO_FRAME) {
				arg = g_in.u32();
				p = fill(g_in.u16());
			} else if (type == QV_IND_MARKER) {
				arg = g_in.u8();
			} else {
				arg = g_in.u8();
				const uint8_t b = g_in.u8();
				p = b < 0x80 ? qv::sim::encode_boxes(
				                   qv::sim::make_boxes(type, b, 640, 480))
				             : fill(b - 0x80);
			}
			std::vector<uint8_t> v =
			    header(uint8_t(SPP_KIND_IND << 6), 0, type, uint32_t(p.size()), arg);
			v.insert(v.end(), p.begin(), p.end());
			return v;
		}
		case 4: // magic bytes
			return std::vector<uint8_t>(1 + g_in.u8() % 20, kMagic);
		default: { // the start of a header that never ends
			std::vector<uint8_t> v = header(g_in.u8(), 0, req_.msg_type, g_in.u8(), 0);
			v.resize(1 + g_in.u8() % 15);
			return v;
		}
		}
	}

	// Appends stray bytes and the zeros that complete what they start. A
	// 0xD1 that would start a packet ending the exchange is replaced.
	void add_segment(std::vector<uint8_t> seg)
	{
		for (;;) {
			ShadowReader trial = shadow_;
			const uint64_t base = trial.position();
			std::vector<Packet> got;
			std::optional<uint64_t> ends_at;
			auto collect = [&](const Packet &p) {
				if (completes(p) && !ends_at)
					ends_at = p.start;
				got.push_back(p);
			};
			trial.feed(seg.data(), seg.size(), collect);
			std::vector<uint8_t> zeros;
			while (!ends_at && !trial.ready_for_header()) {
				const size_t n = trial.in_payload() ? trial.missing() : 1;
				const size_t at = zeros.size();
				zeros.resize(at + n, 0);
				trial.feed(zeros.data() + at, n, collect);
			}
			if (ends_at) {
				const uint64_t i = *ends_at - base;
				if (i >= seg.size() || seg[i] != kMagic)
					fail("harness: a packet that ends the exchange does not "
					     "start in "
					     "its segment");
				seg[i] = 0;
				continue;
			}
			shadow_ = std::move(trial);
			for (const Packet &p : got)
				commit(p);
			raw_.insert(raw_.end(), seg.begin(), seg.end());
			raw_.insert(raw_.end(), zeros.begin(), zeros.end());
			return;
		}
	}

	// One packet of the answer, after the stray bytes gathered so far.
	OutPacket make_piece(std::vector<uint8_t> payload, bool more, uint32_t arg,
	                     uint8_t reserved_flags, uint16_t reserved)
	{
		if (!shadow_.ready_for_header())
			fail("harness: an answer packet would not be read as sent");
		uint8_t h[kHeaderSize];
		make_header(h, uint8_t(SPP_KIND_RSP << 6 | (more ? 1 : 0) | reserved_flags),
		            reserved, req_.msg_type, uint32_t(payload.size()), arg);
		const uint64_t start = shadow_.position();
		int seen = 0;
		auto check = [&](const Packet &p) {
			if (p.start != start || p.more() != more || p.msg_type() != req_.msg_type)
				fail("harness: an answer packet was read otherwise than sent");
			seen++;
			commit(p);
		};
		shadow_.feed(h, sizeof(h), check);
		shadow_.feed(payload.data(), payload.size(), check);
		if (seen != 1 || !shadow_.clean())
			fail("harness: an answer packet was not read whole");

		OutPacket p;
		p.kind = SPP_KIND_RSP;
		p.more = more;
		p.msg_type = req_.msg_type;
		p.arg = arg;
		p.reserved_flags = reserved_flags;
		p.reserved = reserved;
		p.garbage_before = std::move(raw_);
		raw_.clear();
		p.payload = Bytes(std::move(payload));
		return p;
	}

	const Request &req_;
	const Reply &normal_;
	Exchange ex_;
	std::vector<Indication> inds_;
	ShadowReader shadow_; // each answer starts on a packet boundary
	std::vector<uint8_t> raw_;
};

bool is_upload(uint16_t type)
{
	return type == QV_MSG_UPDATE_MODEL || type == QV_MSG_UPDATE_MODEL_2 ||
	       type == QV_MSG_UPDATE_FIRMWARE;
}

std::optional<Reply> respond(const Request &req, const Reply *normal)
{
	std::lock_guard lock(g_mu);
	if (!normal) {
		// Requests the library does not wait for get no answer; upload
		// chunks are noted for the check of the upload.
		if (is_upload(req.msg_type))
			g_chunks.push_back({ req.msg_type, req.arg, req.size });
		return Reply{};
	}
	Builder b(req, *normal);
	Reply reply = b.build();
	g_reader_has_dispatched = true;
	Exchange &ex = b.exchange();
	if (req.msg_type == QV_MSG_GET_FRAME && req.arg == 0) {
		g_info_size = -1;
		if (ex.total == sizeof(qv_frame_info)) {
			qv_frame_info info;
			memcpy(&info, ex.content.data(), sizeof(info));
			g_info_size = info.size;
		}
	}
	g_exchanges.push_back(std::move(ex));
	for (Indication &i : b.indications())
		g_inds.push_back(std::move(i));
	return reply;
}

Indication next_indication(uint16_t msg_type)
{
	if (g_inds.empty())
		fail("indication %u delivered that the stream does not contain", msg_type);
	Indication i = std::move(g_inds.front());
	g_inds.pop_front();
	if (i.msg_type != msg_type)
		fail("indication %u delivered where the stream has %u", msg_type, i.msg_type);
	return i;
}

void on_video_frame(const qv_frame *f, void *)
{
	std::lock_guard lock(g_mu);
	Indication i = next_indication(QV_IND_VIDEO_FRAME);
	const uint32_t height = i.arg & 0xFFFF;
	const int32_t size = int32_t(i.payload.size());
	if (!f || f->width != int32_t(i.arg >> 16) || f->height != int32_t(height) ||
	    f->size != size || f->stride != int32_t(i.payload.size() / height) || f->extra != 0)
		fail("video frame record differs from the indication");
	if (size && (!f->data || memcmp(f->data, i.payload.data(), size_t(size)) != 0))
		fail("video frame bytes differ from the indication's payload");
}

void on_box(const uint8_t *data, void *param)
{
	std::lock_guard lock(g_mu);
	Indication i = next_indication(uint16_t(reinterpret_cast<uintptr_t>(param)));
	if (!data)
		fail("box callback without data");
	if (!i.payload.empty() && memcmp(data, i.payload.data(), i.payload.size()) != 0)
		fail("box bytes differ from the indication's payload");
}

struct Progress {
	uint32_t sent, total;
};
std::vector<Progress> g_progress; // the input's thread only

void on_progress(uint32_t sent, uint32_t total, void *)
{
	g_progress.push_back({ sent, total });
}

// The upload checksum: the sum of the little-endian 32-bit words, plus the
// 1 to 3 left-over bytes as a big-endian number shifted left by 8 (b0 << 8
// for one, b0 << 16 | b1 << 8 for two, b0 << 24 | b1 << 16 | b2 << 8 for
// three), modulo 2^32.
uint32_t upload_sum(const std::vector<uint8_t> &b)
{
	uint32_t sum = 0;
	size_t i = 0;
	for (; i + 4 <= b.size(); i += 4)
		sum += le32(&b[i]);
	uint32_t tail = 0;
	for (; i < b.size(); i++)
		tail = (tail << 8) | b[i];
	return sum + (b.size() % 4 ? tail << 8 : 0);
}

struct File {
	std::string path;
	std::vector<uint8_t> bytes;
	bool exists;
};

class Device
{
public:
	Device()
	{
		char tmpl[] = "/tmp/qv-fuzz-XXXXXX";
		if (!mkdtemp(tmpl))
			fail("mkdtemp failed");
		dir_ = tmpl;
		const size_t sizes[] = { 0, 5, 64, SPP_MAX_DATA + 3 };
		for (size_t n : sizes) {
			File f{ dir_ + "/file" + std::to_string(n), std::vector<uint8_t>(n), true };
			pattern(f.bytes.data(), n, 1);
			FILE *out = fopen(f.path.c_str(), "wb");
			if (!out || fwrite(f.bytes.data(), 1, n, out) != n || fclose(out) != 0)
				fail("cannot write %s", f.path.c_str());
			files_.push_back(std::move(f));
		}
		files_.push_back({ dir_ + "/missing", {}, false });
		files_.push_back({ dir_, {}, false }); // a directory
		atexit([] {
			for (const File &f : instance().files_)
				if (f.exists)
					unlink(f.path.c_str());
			rmdir(instance().dir_.c_str());
		});

		entries_.resize(4u << 20);
		pattern(entries_.data(), entries_.size(), 13);

		seam_ = { +[] { return 0; }, +[] { return 0; }, link_.host() };
		qv::set_link(&seam_);
		// The recorder keeps no payload: its records would only grow.
		module_.set_record_limit(0);
		module_.set_responder(respond);
		if (qv_init() != 0)
			fail("qv_init failed");
		qv_register_video_frame_cb(on_video_frame, nullptr);
		qv_register_box_device_cb(on_box,
		                          reinterpret_cast<void *>(uintptr_t(QV_IND_BOX_DEVICE)));
		qv_register_second_box_device_cb(
		    on_box, reinterpret_cast<void *>(uintptr_t(QV_IND_SECOND_BOX_DEVICE)));
		qv_register_upload_progress_cb(on_progress, nullptr);
	}

	// Never destroyed: qv_uninit costs a read time-out.
	static Device &instance()
	{
		static Device *device = new Device;
		return *device;
	}

	void run(const uint8_t *data, size_t size)
	{
		{
			std::lock_guard lock(g_mu);
			g_in.reset(data, size);
		}
		for (int n = 0; n < 24; n++) {
			uint8_t c;
			{
				std::lock_guard lock(g_mu);
				if (g_in.empty())
					break;
				c = g_in.u8();
			}
			command(c);
			std::lock_guard lock(g_mu);
			if (!g_exchanges.empty())
				fail("command %u: %zu answered exchanges left unchecked", c % 10,
				     g_exchanges.size());
			if (!g_inds.empty())
				fail("command %u: %zu indications never delivered", c % 10,
				     g_inds.size());
		}
		std::lock_guard lock(g_mu);
		g_in.reset(nullptr, 0);
	}

private:
	static uint8_t byte()
	{
		std::lock_guard lock(g_mu);
		return g_in.u8();
	}

	static Exchange take(uint16_t msg_type, uint32_t arg)
	{
		std::lock_guard lock(g_mu);
		if (g_exchanges.empty())
			fail("request %u arg %u was not answered", msg_type, arg);
		Exchange ex = std::move(g_exchanges.front());
		g_exchanges.pop_front();
		if (ex.msg_type != msg_type || ex.req_arg != arg)
			fail("the module got request %u arg %u where %u arg %u was due",
			     ex.msg_type, ex.req_arg, msg_type, arg);
		return ex;
	}

	static bool none_sent()
	{
		std::lock_guard lock(g_mu);
		return g_exchanges.empty();
	}

	// A command whose answer has a fixed length: success exactly when the
	// answer had that many bytes, and then the record holds them.
	template <typename T>
	static void get(const char *name, uint16_t msg_type, int (*fn)(T *))
	{
		T record;
		memset(&record, 0x5A, sizeof(record));
		const int r = fn(&record);
		Exchange ex = take(msg_type, 0);
		if (ex.total == sizeof(T)) {
			if (r != 0)
				fail("%s: a complete answer of %zu bytes failed with %d", name,
				     sizeof(T), r);
			if (memcmp(&record, ex.content.data(), sizeof(T)) != 0)
				fail("%s: the record differs from the answer", name);
		} else if (r != -1) {
			fail("%s: an answer of %llu bytes gave %d, not -1", name,
			     static_cast<unsigned long long>(ex.total), r);
		}
	}

	static void plain(const char *name, uint16_t msg_type, uint32_t arg, int r)
	{
		take(msg_type, arg);
		if (r != 0)
			fail("%s: an answered request failed with %d", name, r);
	}

	int entry_count()
	{
		const uint8_t b = byte();
		if (b < 0xF0)
			return b % 64;
		static const int kCounts[] = { -1,      INT_MIN, INT_MAX / QV_ENTRY_SIZE + 1,
			                       INT_MAX, 131072,  131073,
			                       0,       1 };
		return kCounts[b & 7];
	}

	void entries(const char *name, uint16_t msg_type, int (*fn)(int, const void *))
	{
		const int count = entry_count();
		const bool valid = count >= 0 && count <= INT_MAX / QV_ENTRY_SIZE;
		const int r = fn(count, count == 0 ? nullptr : entries_.data());
		if (!valid) {
			if (r != -1 || !none_sent())
				fail("%s: count %d must fail with -1 and send nothing (%d)", name,
				     count, r);
			return;
		}
		if (msg_type == QV_MSG_FIRST_BOX_IMAGE) {
			if (r != 0)
				fail("%s: sending %d entries failed with %d", name, count, r);
			return;
		}
		Exchange ex = take(msg_type, uint32_t(count));
		if (r != 0)
			fail("%s: an answered request failed with %d", name, r);
		const size_t size = size_t(count) * QV_ENTRY_SIZE;
		if (ex.req_size != size || (size && size <= kKeepRequest &&
		                            memcmp(ex.request.data(), entries_.data(), size) != 0))
			fail("%s: the module got other entries than were sent", name);
	}

	void set_config()
	{
		qv_camera_config c;
		{
			std::lock_guard lock(g_mu);
			// Small frames: the stand-in draws the frame of its
			// configuration for its own answers.
			c.width = 1 + g_in.u16() % 1024;
			c.height = 1 + g_in.u16() % 512;
			c.fps = int32_t(g_in.u8()) - 8;
			c.id = int32_t(g_in.u32());
		}
		const int r = qv_set_camera_config(&c);
		Exchange ex = take(QV_MSG_SET_CAMERA_CONFIG, 0);
		if (r != 0)
			fail("set config: an answered request failed with %d", r);
		if (ex.request.size() != sizeof(c) || memcmp(ex.request.data(), &c, sizeof(c)) != 0)
			fail("set config: the module got another record than was sent");
	}

	void get_frame()
	{
		qv_frame f;
		memset(&f, 0x5A, sizeof(f));
		const qv_frame before = f;
		const int r = qv_get_frame(&f);
		auto unchanged = [&] { return memcmp(&f, &before, sizeof(f)) == 0; };
		Exchange ex = take(QV_MSG_GET_FRAME, 0);
		if (ex.total != sizeof(qv_frame_info)) {
			if (r != -1 || !unchanged() || !none_sent())
				fail("get frame: a frame-info answer of %llu bytes gave %d",
				     static_cast<unsigned long long>(ex.total), r);
			return;
		}
		qv_frame_info info;
		memcpy(&info, ex.content.data(), sizeof(info));
		if (info.size < 0 || uint32_t(info.size) > QV_FRAME_SIZE_MAX || none_sent()) {
			// A size that is negative or above the limit fails before
			// the data is asked for; so does a size malloc refuses.
			if (r != -1 || !unchanged() || !none_sent() ||
			    (info.size >= 0 && info.size < (256 << 20) &&
			     uint32_t(info.size) <= QV_FRAME_SIZE_MAX))
				fail("get frame: frame size %d gave %d", info.size, r);
			return;
		}
		Exchange data = take(QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG);
		if (data.total != uint64_t(info.size)) {
			if (r != -1 || !unchanged())
				fail("get frame: %llu bytes for a frame of %d gave %d",
				     static_cast<unsigned long long>(data.total), info.size, r);
			return;
		}
		if (r != 0)
			fail("get frame: a complete frame of %d bytes failed with %d", info.size,
			     r);
		if (f.width != info.width || f.height != info.height || f.stride != info.stride ||
		    f.size != info.size || f.extra != info.extra || !f.data)
			fail("get frame: the frame record differs from the frame info");
		if (info.size && memcmp(f.data, data.content.data(), size_t(info.size)) != 0)
			fail("get frame: the frame's bytes differ from the answer");
		qv_release_frame(&f);
		if (f.data)
			fail("get frame: release left the data pointer set");
	}

	void upload()
	{
		const File &file = files_[byte() % files_.size()];
		static const uint16_t kTypes[] = { QV_MSG_UPDATE_MODEL, QV_MSG_UPDATE_MODEL_2,
			                           QV_MSG_UPDATE_FIRMWARE };
		static int (*const kFns[])(const char *) = { qv_update_model, qv_update_model_2,
			                                     qv_update_firmware };
		const int which = byte() % 3;
		const uint16_t type = kTypes[which];
		g_progress.clear();
		{
			std::lock_guard lock(g_mu);
			g_chunks.clear();
		}
		const int r = kFns[which](file.path.c_str());
		if (!file.exists) {
			if (r != -1 || !none_sent())
				fail("upload of %s gave %d", file.path.c_str(), r);
			return;
		}
		const uint32_t size = uint32_t(file.bytes.size());
		Exchange start = take(type, uint32_t(QV_UPLOAD_ARG_START));
		if (start.request.size() != 4 || le32(start.request.data()) != size)
			fail("upload: the announcement does not carry the file's size");
		if (start.arg != 0) {
			if (r != int32_t(start.arg) || !g_progress.empty())
				fail("upload: a refusal with %d gave %d", int32_t(start.arg), r);
			return;
		}
		Exchange end = take(type, uint32_t(QV_UPLOAD_ARG_END));
		if (r != int32_t(end.arg))
			fail("upload: the verdict %d gave %d", int32_t(end.arg), r);
		if (end.request.size() != 4 || le32(end.request.data()) != upload_sum(file.bytes))
			fail("upload: the closing request carries a wrong checksum");
		uint64_t offset = 0;
		std::lock_guard lock(g_mu);
		for (const Chunk &c : g_chunks) {
			if (c.msg_type != type || c.offset != offset)
				fail("upload: chunk at %u where %llu was due", c.offset,
				     static_cast<unsigned long long>(offset));
			offset += c.size;
		}
		if (offset != size)
			fail("upload: %llu bytes sent of %u",
			     static_cast<unsigned long long>(offset), size);
		uint32_t last = 0;
		for (const Progress &p : g_progress) {
			if (p.total != size || p.sent < last || p.sent > size)
				fail("upload: progress %u of %u", p.sent, p.total);
			last = p.sent;
		}
		if (g_progress.empty() || last != size)
			fail("upload: progress did not reach the file's size");
	}

	void command(uint8_t c)
	{
		switch (c % 10) {
		case 0:
			plain("ping", QV_MSG_PING, 0, qv_ping());
			break;
		case 1:
			get("version", QV_MSG_VERSION, qv_version);
			break;
		case 2:
			set_config();
			break;
		case 3:
			get("get config", QV_MSG_GET_CAMERA_CONFIG, qv_get_camera_config);
			break;
		case 4:
			get("self-test", QV_MSG_HARDWARE_TEST, qv_hardware_test);
			break;
		case 5:
			entries("blob parms", QV_MSG_SET_BLOB_PARMS, qv_set_blob_parms);
			break;
		case 6:
			entries("mean/std", QV_MSG_SET_BLOB_MEAN_STD, qv_set_blob_mean_std);
			break;
		case 7:
			entries("box entries", QV_MSG_FIRST_BOX_IMAGE, qv_send_first_box_image);
			break;
		case 8:
			get_frame();
			break;
		default:
			upload();
			break;
		}
	}

	qv::sim::SocketLink link_;
	qv::sim::Module module_{ link_.module() };
	qv::Link seam_{};
	std::string dir_;
	std::vector<File> files_;
	std::vector<uint8_t> entries_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Device::instance().run(data, size);
	return 0;
}
