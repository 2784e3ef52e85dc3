// The module's sender thread and every write of the module: queued answers,
// the video stream, raw injected bytes, cut into writes by the transfer layout.
#include "module.h"

#include "detail.h"
#include "spp_wire.h"

#include <algorithm>

namespace qv::sim {

using detail::Clock;
using detail::kIoTimeoutMs;

namespace {

// Largest single write call.
constexpr size_t kMaxWrite = 1u << 30;

} // namespace

void Module::inject(std::span<const uint8_t> bytes)
{
	std::lock_guard lock(write_mu_);
	write_all(bytes.data(), bytes.size());
}

void Module::enqueue(Reply reply)
{
	{
		std::lock_guard lock(mu_);
		if (vanished_)
			return;
		queue_.push_back({ Clock::now() + reply.delay, std::move(reply) });
	}
	cv_.notify_all();
}

void Module::send_loop()
{
	std::unique_lock lock(mu_);
	while (!stop_) {
		if (vanished_) {
			cv_.wait(lock, [&] { return stop_.load(); });
			break;
		}
		const auto now = Clock::now();
		if (!queue_.empty() && queue_.front().due <= now) {
			Reply reply = std::move(queue_.front().reply);
			queue_.pop_front();
			lock.unlock();
			write_reply(reply, reply.packets.empty() ? nullptr : &stats_.answers);
			lock.lock();
			continue;
		}
		if (video_ && next_frame_ <= now) {
			const qv_camera_config c = config_;
			const uint32_t sequence = video_sequence_++;
			const auto period = std::chrono::microseconds(1000000 / c.fps);
			next_frame_ = std::max(next_frame_ + period, now - period);
			lock.unlock();
			send_video_frame(sequence, c);
			lock.lock();
			continue;
		}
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

void Module::send_video_frame(uint32_t sequence, const qv_camera_config &c)
{
	auto send = [&](uint16_t type, uint32_t arg, std::vector<uint8_t> payload) {
		Reply r = make_reply(type, arg, std::move(payload));
		for (OutPacket &p : r.packets)
			p.kind = SPP_KIND_IND;
		write_reply(r, &stats_.indications[type]);
	};
	const uint32_t size_arg = uint32_t(c.width) << 16 | uint32_t(c.height);
	send(QV_IND_VIDEO_FRAME, size_arg, test_pattern(c.width, c.height, sequence));
	send(QV_IND_BOX_DEVICE, sequence,
	     encode_boxes(make_boxes(QV_IND_BOX_DEVICE, sequence, c.width, c.height)));
	send(QV_IND_SECOND_BOX_DEVICE, sequence,
	     encode_boxes(make_boxes(QV_IND_SECOND_BOX_DEVICE, sequence, c.width, c.height)));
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
	// vanish() waits only for the write under way: it may return between the
	// sender's choice of a reply and this lock, or between a video frame and
	// its box indications. What comes after it is neither written nor
	// counted, so that the counts it leaves are final.
	if (stopping())
		return;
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
		h.flags |= p.reserved_flags & SPP_FLAG_RESERVED;
		h.reserved = p.reserved;
		seal_header(h);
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
	std::vector<size_t> ends;
	for (uint32_t at : layout.payload_splits)
		if (at > (ends.empty() ? 0 : ends.back()) && at < payload.size())
			ends.push_back(at);
	ends.push_back(payload.size());

	bool ok;
	if (layout.header_with_payload) {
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

bool Module::write_all(const uint8_t *buf, size_t size)
{
	while (size != 0) {
		if (stopping())
			return false;
		const int len = static_cast<int>(std::min(size, kMaxWrite));
		// The transport's write never modifies the buffer.
		int r = io_.write_fn(io_.write_ctx, const_cast<uint8_t *>(buf), len, kIoTimeoutMs);
		if (r < 0 || r > len)
			return false;
		buf += r;
		size -= static_cast<size_t>(r);
	}
	return true;
}

} // namespace qv::sim
