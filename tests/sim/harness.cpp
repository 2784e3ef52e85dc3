/*
 * Makes the test data and drives the simulated module from the host's end of a socket link. Rig
 * sends requests through the protocol endpoint, whose callback collects indications under a mutex
 * so that a test can wait for them. RawRig instead builds headers itself and moves bytes with the
 * link's own I/O functions, looping over partial transfers.
 */
#include "harness.h"

#include "spp_wire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace qv::sim::test {

// Each value is copied in the machine's byte order, so -1 becomes four 0xFF bytes and an empty
// list gives an empty vector.
std::vector<uint8_t> words(std::initializer_list<int32_t> values)
{
	std::vector<uint8_t> out(4 * values.size());
	size_t i = 0;
	for (int32_t v : values) {
		memcpy(&out[i], &v, 4);
		i += 4;
	}
	return out;
}

// The pattern repeats every 26 bytes, so data displaced by a multiple of 26 looks the same apart
// from its length.
std::vector<uint8_t> letters(size_t size)
{
	std::vector<uint8_t> out(size);
	for (size_t i = 0; i < size; i++)
		out[i] = uint8_t('a' + i % 26);
	return out;
}

// ---- Indications

void Indications::callback(void *ctx, uint16_t type, uint32_t arg, uint8_t *data, uint32_t size)
{
	auto *self = static_cast<Indications *>(ctx);
	{
		std::lock_guard lock(self->mu_);
		// The payload is copied, so the event stays valid whatever becomes of the caller's buffer.
		self->events_.push_back({ type, arg, { data, data + size } });
	}
	self->cv_.notify_all();
}

bool Indications::wait(const std::function<bool(const std::vector<Event> &)> &pred,
                       std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mu_);
	// The predicate runs with mu_ held and must not call events(), count() or clear(), which lock
	// it again. Events that came earlier count too, and a time-out returns the predicate's last
	// value.
	return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::vector<Indications::Event> Indications::events() const
{
	std::lock_guard lock(mu_);
	return events_;
}

size_t Indications::count(uint16_t type) const
{
	std::lock_guard lock(mu_);
	size_t n = 0;
	for (const Event &e : events_)
		n += e.type == type;
	return n;
}

void Indications::clear()
{
	std::lock_guard lock(mu_);
	events_.clear();
}

// ---- Rig

Rig::Rig() : host_(qv_spp_init(&link_.host(), nullptr))
{
	if (!host_)
		abort();
	qv_spp_register_ind_cb(host_, Indications::callback, &indications_);
}

// Cutting the link first wakes the endpoint's reader at once, so that it
// need not wait out its read time-out to notice the stop.
Rig::~Rig()
{
	link_.cut(-EPIPE);
	// Runs before the members are destroyed, so the endpoint never outlives the link or the
	// indications it uses.
	qv_spp_uninit(host_);
}

Answer Rig::ask(uint16_t type, uint32_t arg, std::span<const uint8_t> payload, uint32_t capacity,
                int timeout_ms)
{
	Answer a;
	a.payload.resize(capacity);
	qv_spp_rsp rsp{ a.payload.data(), capacity, 0, 0, 0 };
	a.result = qv_spp_send_req(host_, type, arg, payload.data(),
	                           static_cast<uint32_t>(payload.size()), timeout_ms, &rsp);
	a.arg = rsp.arg;
	a.total = rsp.total;
	// Keeps only the bytes stored; total is reported separately.
	a.payload.resize(rsp.filled);
	return a;
}

int Rig::tell(uint16_t type, uint32_t arg, std::span<const uint8_t> payload)
{
	return qv_spp_send_req(host_, type, arg, payload.data(),
	                       static_cast<uint32_t>(payload.size()), 5000, nullptr);
}

// ---- RawRig

void RawRig::write(std::span<const uint8_t> bytes)
{
	const qv_spp_io &io = link_.host();
	size_t done = 0;
	while (done < bytes.size()) {
		int r = io.write_fn(io.write_ctx, const_cast<uint8_t *>(bytes.data() + done),
		                    static_cast<int>(bytes.size() - done), 5000);
		// Zero counts as failure too, as the loop would otherwise never advance.
		ASSERT_GT(r, 0) << "host write failed";
		done += r;
	}
}

void RawRig::send(uint8_t kind, uint16_t type, uint32_t arg, std::span<const uint8_t> payload,
                  bool more)
{
	spp_header h;
	build_header(kind, more, type, arg, static_cast<uint32_t>(payload.size()), &h);
	write({ reinterpret_cast<const uint8_t *>(&h), sizeof(h) });
	write(payload);
}

std::vector<uint8_t> RawRig::read(size_t size, std::chrono::milliseconds timeout)
{
	const qv_spp_io &io = link_.host();
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	std::vector<uint8_t> out(size);
	size_t done = 0;
	while (done < size && std::chrono::steady_clock::now() < deadline) {
		// Short reads of 100 ms let the loop recheck its deadline. Zero means nothing yet, and a
		// negative result ends the read with what has arrived.
		int r =
		    io.read_fn(io.read_ctx, out.data() + done, static_cast<int>(size - done), 100);
		if (r < 0)
			break;
		done += r;
	}
	out.resize(done);
	return out;
}

RawRig::Packet RawRig::read_packet(std::chrono::milliseconds timeout)
{
	Packet p{};
	std::vector<uint8_t> h = read(sizeof(spp_header), timeout);
	if (h.size() != sizeof(spp_header)) {
		ADD_FAILURE() << "no packet header";
		return p;
	}
	memcpy(&p.header, h.data(), sizeof(spp_header));
	EXPECT_TRUE(header_acceptable(p.header));
	// The payload gets the full timeout again, so one packet may take twice as long.
	p.payload = read(p.header.data_size, timeout);
	EXPECT_EQ(p.payload.size(), p.header.data_size);
	return p;
}

} // namespace qv::sim::test
