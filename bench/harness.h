// Pieces shared by the benchmarks and the instruction-count driver: raw
// transport reads and writes in the endpoint's own pattern, packet headers, a
// gate that parks an endpoint's reader, a responding peer and a streaming
// peer. Everything moves bytes through qv_spp_io functions, so that a raw
// baseline and the library make the same transport calls.
#pragma once

#include "qv.h"
#include "spp_wire.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::bench {

[[noreturn]] inline void fail(const char *what)
{
	fprintf(stderr, "qv_bench: %s\n", what);
	abort();
}

inline spp_header make_header(uint8_t kind, uint16_t msg_type, uint32_t arg, uint32_t size,
                              bool more = false)
{
	spp_header h;
	build_header(kind, more ? 1 : 0, msg_type, arg, size, &h);
	return h;
}

// Writes all of buf as the endpoint's sender does: one transport call for
// whatever is still unwritten.
inline void write_all(const qv_spp_io &io, const void *buf, size_t len)
{
	// The transport's write never modifies the buffer.
	auto *p = static_cast<uint8_t *>(const_cast<void *>(buf));
	while (len != 0) {
		int r =
		    io.write_fn(io.write_ctx, p, static_cast<int>(std::min<size_t>(len, INT_MAX)),
		                SPP_READ_TIMEOUT_MS);
		if (r <= 0)
			fail("raw write failed");
		p += r;
		len -= static_cast<size_t>(r);
	}
}

inline void write_packet(const qv_spp_io &io, const spp_header &h, const void *payload)
{
	write_all(io, &h, sizeof(h));
	if (h.data_size != 0)
		write_all(io, payload, h.data_size);
}

// Reads exactly len bytes as the endpoint's reader does: each transport call
// asks for what is still missing. False when stop was set during a time-out.
inline bool read_exact(const qv_spp_io &io, void *buf, size_t len,
                       const std::atomic<bool> *stop = nullptr,
                       int timeout_ms = SPP_READ_TIMEOUT_MS)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (len != 0) {
		int r = io.read_fn(io.read_ctx, p, static_cast<int>(std::min<size_t>(len, INT_MAX)),
		                   timeout_ms);
		if (r < 0 || static_cast<size_t>(r) > len)
			fail("raw read failed");
		if (r == 0 && stop && stop->load())
			return false;
		p += r;
		len -= static_cast<size_t>(r);
	}
	return true;
}

// Reads one packet: its header, then its payload into payload (which holds
// at least SPP_MAX_DATA bytes).
inline spp_header read_packet(const qv_spp_io &io, uint8_t *payload)
{
	spp_header h;
	read_exact(io, &h, sizeof(h));
	if (!header_acceptable(h))
		fail("raw reader got a bad header");
	read_exact(io, payload, h.data_size);
	return h;
}

// Lets a raw baseline and an endpoint take turns on one socket pair. While
// the gate is closed, the endpoint's reader waits in front of its next
// transport read, so that the raw side alone reads the host's end. Its cost
// while open is one atomic load per read, charged to the library.
class ReadGate
{
public:
	// A gate that starts closed parks its reader at its first read.
	explicit ReadGate(const qv_spp_io &inner, bool closed = false)
	    : inner_(inner), closed_(closed)
	{
		io_ = { read, inner.write_fn, this, inner.write_ctx };
	}
	ReadGate(const ReadGate &) = delete;
	ReadGate &operator=(const ReadGate &) = delete;

	const qv_spp_io &io() const { return io_; }

	// Parks the reader. wake must make the reader's current read return
	// (a packet the endpoint ignores); the reader then parks before the
	// next one. drain then discards a wake packet that a read time-out
	// left unread. Call it only while no other traffic is in flight.
	void close(const std::function<void()> &wake, const std::function<void()> &drain)
	{
		std::unique_lock lock(mu_);
		if (closed_.load())
			return;
		closed_.store(true);
		if (parked_)
			return; // reopened but not yet left the gate: it stays
		lock.unlock();
		wake();
		lock.lock();
		cv_.wait(lock, [&] { return parked_; });
		lock.unlock();
		drain();
	}

	void open()
	{
		std::lock_guard lock(mu_);
		closed_.store(false);
		cv_.notify_all();
	}

private:
	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *g = static_cast<ReadGate *>(ctx);
		if (g->closed_.load(std::memory_order_acquire)) {
			std::unique_lock lock(g->mu_);
			g->parked_ = true;
			g->cv_.notify_all();
			g->cv_.wait(lock, [&] { return !g->closed_.load(); });
			g->parked_ = false;
		}
		return g->inner_.read_fn(g->inner_.read_ctx, buf, len, timeout_ms);
	}

	const qv_spp_io inner_;
	qv_spp_io io_;
	std::atomic<bool> closed_;
	std::mutex mu_;
	std::condition_variable cv_;
	bool parked_ = false;
};

// A minimal module: reads requests from its end of the link, one header and
// its payload at a time, and hands each to a handler that writes the answer.
// It allocates nothing while it serves.
class Responder
{
public:
	using Handler =
	    std::function<void(const qv_spp_io &io, const spp_header &h, const uint8_t *payload)>;

	Responder(const qv_spp_io &io, Handler handler)
	    : io_(io), handler_(std::move(handler)), payload_(SPP_MAX_DATA),
	      thread_([this] { run(); })
	{
	}
	~Responder()
	{
		stop_.store(true);
		thread_.join();
	}
	Responder(const Responder &) = delete;
	Responder &operator=(const Responder &) = delete;

private:
	void run()
	{
		while (!stop_.load()) {
			spp_header h;
			// A short time-out, so that a stop is noticed promptly.
			if (!read_exact(io_, &h, sizeof(h), &stop_, 100))
				return;
			if (!header_acceptable(h))
				fail("responder got a bad header");
			if (!read_exact(io_, payload_.data(), h.data_size, &stop_, 100))
				return;
			handler_(io_, h, payload_.data());
		}
	}

	const qv_spp_io io_;
	Handler handler_;
	std::vector<uint8_t> payload_;
	std::atomic<bool> stop_{ false };
	std::thread thread_;
};

// Counts packets on a receiving thread and wakes a waiter only once the
// awaited number is in: a wake per packet would time the waking of the
// waiting thread, and the woken thread would compete with the receiver.
class Arrivals
{
public:
	void expect(uint32_t target)
	{
		count_.store(0);
		target_.store(target);
	}
	void arrived()
	{
		if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 ==
		    target_.load(std::memory_order_relaxed))
			count_.notify_all();
	}
	void wait() const
	{
		const uint32_t target = target_.load();
		for (uint32_t v = count_.load(std::memory_order_acquire); v < target;
		     v = count_.load(std::memory_order_acquire))
			count_.wait(v, std::memory_order_acquire);
	}

private:
	std::atomic<uint32_t> count_{ 0 };
	std::atomic<uint32_t> target_{ 0 };
};

// The raw counterpart of an endpoint's reader for streams: a thread of its
// own that reads whole packets from the host's end in the raw pattern (the
// header, then the payload into one buffer) and counts those of one message
// type and size, so that a raw stream is received and handed to the waiting
// thread exactly as the endpoint's reader hands its callbacks' arrivals, and
// the two differ only by the endpoint's own work. It reads through a gate of
// its own; closed, it leaves the host's end to the endpoint.
class RawReceiver
{
public:
	RawReceiver(const qv_spp_io &host, uint16_t msg_type, uint32_t size)
	    : gate_(host, true), msg_type_(msg_type), size_(size), payload_(SPP_MAX_DATA),
	      thread_([this] { run(); })
	{
	}
	~RawReceiver()
	{
		stop_.store(true);
		gate_.open();
		thread_.join();
	}
	RawReceiver(const RawReceiver &) = delete;
	RawReceiver &operator=(const RawReceiver &) = delete;

	ReadGate &gate() { return gate_; }
	bool bad_packet() const { return bad_.load(); }

	Arrivals packets;

private:
	void run()
	{
		while (!stop_.load()) {
			spp_header h;
			// A short time-out, so that a stop is noticed promptly.
			if (!read_exact(gate_.io(), &h, sizeof(h), &stop_, 100))
				return;
			if (!header_acceptable(h))
				fail("raw receiver got a bad header");
			if (!read_exact(gate_.io(), payload_.data(), h.data_size, &stop_, 100))
				return;
			if (h.msg_type != msg_type_)
				continue;
			if (h.data_size != size_)
				bad_.store(true);
			packets.arrived();
		}
	}

	ReadGate gate_;
	const uint16_t msg_type_;
	const uint32_t size_;
	std::vector<uint8_t> payload_;
	std::atomic<bool> stop_{ false };
	std::atomic<bool> bad_{ false };
	std::thread thread_;
};

// Writes a given number of copies of one packet as fast as the link takes
// them, on its own thread: the producer of indication streams.
class Streamer
{
public:
	explicit Streamer(const qv_spp_io &io) : io_(io), thread_([this] { run(); }) {}
	~Streamer()
	{
		{
			std::lock_guard lock(mu_);
			stop_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}
	Streamer(const Streamer &) = delete;
	Streamer &operator=(const Streamer &) = delete;

	// Starts writing count packets of header h and payload (h.data_size bytes).
	void start(uint64_t count, const spp_header &h, const uint8_t *payload)
	{
		std::lock_guard lock(mu_);
		count_ = count;
		header_ = h;
		payload_ = payload;
		cv_.notify_all();
	}

	void wait_done()
	{
		std::unique_lock lock(mu_);
		cv_.wait(lock, [&] { return count_ == 0; });
	}

private:
	void run()
	{
		std::unique_lock lock(mu_);
		for (;;) {
			cv_.wait(lock, [&] { return stop_ || count_ != 0; });
			if (stop_)
				return;
			const uint64_t count = count_;
			const spp_header h = header_;
			const uint8_t *payload = payload_;
			lock.unlock();
			for (uint64_t i = 0; i < count; i++)
				write_packet(io_, h, payload);
			lock.lock();
			count_ = 0;
			cv_.notify_all();
		}
	}

	const qv_spp_io io_;
	std::mutex mu_;
	std::condition_variable cv_;
	bool stop_ = false;
	uint64_t count_ = 0;
	spp_header header_{};
	const uint8_t *payload_ = nullptr;
	std::thread thread_;
};

} // namespace qv::bench
