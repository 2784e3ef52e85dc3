// The module's reader thread: finds packets in the byte stream, records them
// and gathers requests of several packets before they are handled.
#include "module.h"

#include "detail.h"
#include "spp_wire.h"

#include <algorithm>

namespace qv::sim {

using detail::kIoTimeoutMs;

namespace {

// Pause after a failed read before the next one (a cut link fails at once).
constexpr auto kReadFailurePause = std::chrono::milliseconds(20);

} // namespace

// Bytes read (0 on a time-out), or -1 after a failure, a vanish or a stop.
int Module::read_some(uint8_t *buf, uint32_t size)
{
	if (vanished_) {
		std::unique_lock lock(mu_);
		cv_.wait(lock, [&] { return stop_.load(); });
		return -1;
	}
	int r = io_.read_fn(io_.read_ctx, buf, static_cast<int>(size), kIoTimeoutMs);
	if (r >= 0 && static_cast<uint32_t>(r) <= size)
		return r;
	std::unique_lock lock(mu_);
	cv_.wait_for(lock, kReadFailurePause, [&] { return stop_.load() || vanished_.load(); });
	return -1;
}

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
		have += r;
	}
}

void Module::record(const spp_header &h, const uint8_t *data, const Checksum &sum)
{
	Received rec{ header_kind(h), h.flags,     h.reserved,  h.msg_type,
		      h.arg,          h.data_size, sum.value(), {} };
	{
		std::lock_guard lock(mu_);
		size_t keep = std::min<size_t>(h.data_size, record_limit_);
		rec.head.assign(data, data + keep);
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
	if (!gathering_ && !header_more(h)) {
		handle({ h.msg_type, h.arg, { data, h.data_size }, h.data_size }, &sum);
		return;
	}
	if (!gathering_) {
		gathering_ = h;
		gathered_size_ = 0;
	}
	size_t room = kMaxMessage - std::min<size_t>(gathered_.size(), kMaxMessage);
	gathered_.insert(gathered_.end(), data, data + std::min<size_t>(room, h.data_size));
	gathered_size_ += h.data_size;
	if (header_more(h))
		return;
	handle({ h.msg_type, h.arg, gathered_, gathered_size_ }, nullptr);
	gathering_.reset();
	gathered_.clear();
	gathered_.shrink_to_fit();
}

} // namespace qv::sim
