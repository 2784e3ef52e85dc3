// Answers as packets: payload windows, the normal cut into packets, and the
// scripted changes of rules and responders.
#include "module.h"

#include <algorithm>

namespace qv::sim {

// Turns an answer into a list of packets whose payloads are windows onto a shared, immutable
// buffer, so cutting copies no payload bytes. For a request, scripted() asks the responder first,
// then takes the first rule that applies, then the normal answer. A rule changes the whole payload
// before it is cut, and marks the packets afterwards.
Bytes::Bytes(std::vector<uint8_t> bytes)
    : buffer_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))),
      size_(buffer_->size())
{
}

Bytes::Bytes(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset, size_t size)
    : buffer_(std::move(buffer))
{
	const size_t have = buffer_ ? buffer_->size() : 0;
	// The offset is clipped first so that the subtraction below cannot wrap: offset 10 and size 5
	// on 12 bytes give 2 bytes.
	offset_ = std::min(offset, have);
	size_ = std::min(size, have - offset_);
}

Bytes Bytes::window(size_t offset, size_t size) const
{
	offset = std::min(offset, size_);
	return Bytes(buffer_, offset_ + offset, std::min(size, size_ - offset));
}

Reply make_reply(uint16_t msg_type, uint32_t arg, Bytes payload)
{
	Reply r;
	size_t sent = 0;
	// The body runs once even for an empty payload, which still yields one packet, with more
	// false.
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

constexpr uint8_t kPadByte = 0xA5;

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
	// Ten bytes cut at 4 and 20 give packets of 4, 6 and 0 bytes.
	for (uint32_t at : split_at)
		add(std::clamp<size_t>(at, from, payload.size()));
	add(payload.size());
	r.packets.back().more = false;
	return r;
}

Reply apply_rule(const Rule &rule, uint16_t msg_type, uint32_t arg, Bytes payload)
{
	Reply r;
	// A dropped answer is a Reply without packets, which differs from the nullopt that scripted()
	// returns when there is no answer.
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
	r.packets.front().garbage_before = rule.garbage_before;
	for (OutPacket &p : r.packets) {
		p.reserved_flags = rule.reserved_flags;
		p.reserved = rule.reserved;
	}
	return r;
}

} // namespace

std::optional<Reply> Module::scripted(const Request &req, const std::optional<Answer> &normal)
{
	Responder responder;
	{
		std::lock_guard lock(mu_);
		// Copied so that the responder runs without mu_ held.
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
		// Without a normal answer, a rule applies only if its answer is set; one passed over here
		// loses no use.
		if (!normal && !rule.answer)
			continue;
		Answer base = normal ? *normal : Answer{};
		Reply reply = apply_rule(rule, req.msg_type, base.arg, base.payload);
		// The rule is erased only after the reply is built, because rule refers to the element
		// itself. A count of 1 falls to 0 and the rule goes.
		if (it->uses != Rule::kAlways && --it->uses <= 0)
			rules_.erase(it);
		return reply;
	}
	if (!normal)
		return std::nullopt;
	return make_reply(req.msg_type, normal->arg, normal->payload);
}

} // namespace qv::sim
