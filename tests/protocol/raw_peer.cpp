/*
 * Gives protocol tests the module's end of a link at byte level, and ways to see what the host end
 * does. Packets are built as plain bytes, which RawPeer writes to its descriptor, while its reads
 * poll first so that a silent host fails a test instead of hanging it. CallbackLog gathers
 * callbacks under a lock for a test thread to wait on. The lock probes read a thread's current
 * system call from /proc.
 */
#include "raw_peer.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>

#include <malloc.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::test {

std::vector<uint8_t> header_bytes(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg,
                                  uint32_t data_size)
{
	spp_header h;
	build_header(kind, more, msg_type, arg, data_size, &h);
	const auto *p = reinterpret_cast<const uint8_t *>(&h);
	return { p, p + sizeof(h) };
}

std::vector<uint8_t> packet_bytes(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg,
                                  const std::vector<uint8_t> &payload)
{
	auto bytes = header_bytes(kind, more, msg_type, arg, payload.size());
	bytes.insert(bytes.end(), payload.begin(), payload.end());
	return bytes;
}

// The capture starts before the endpoint does, so the reader's start line cannot be missed and
// stays out of later captures. A null endpoint is returned without waiting.
qv_spp *init_endpoint(const qv_spp_io &io, uint8_t *rx_buf)
{
	StdoutCapture out;
	qv_spp *spp = qv_spp_init(&io, rx_buf);
	if (spp) {
		EXPECT_TRUE(out.wait_for("spp read thread run...\n"));
	}
	return spp;
}

// A write may take only part of the bytes, so the rest is offered again. A failed assertion leaves
// only this function, and the caller goes on.
void RawPeer::write(const std::vector<uint8_t> &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
		ASSERT_GT(n, 0);
		done += n;
	}
}

// One deadline covers all n bytes. On failure the result is shortened to what arrived, so callers
// can check its size; n = 0 returns at once without polling.
std::vector<uint8_t> RawPeer::read(size_t n, int timeout_ms)
{
	std::vector<uint8_t> out(n);
	size_t done = 0;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (done < n) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		pollfd p = { fd_, POLLIN, 0 };
		if (left.count() <= 0 || poll(&p, 1, left.count()) <= 0) {
			ADD_FAILURE() << "only " << done << " of " << n << " bytes arrived";
			out.resize(done);
			return out;
		}
		ssize_t r = ::read(fd_, out.data() + done, n - done);
		if (r <= 0) {
			ADD_FAILURE() << "read failed";
			out.resize(done);
			return out;
		}
		done += r;
	}
	return out;
}

// Header and payload each get the full timeout_ms, so a call can take twice that. A short header
// gives a zeroed packet.
Packet RawPeer::read_packet(int timeout_ms)
{
	Packet p{};
	auto h = read(sizeof(spp_header), timeout_ms);
	if (h.size() != sizeof(spp_header))
		return p;
	memcpy(&p.header, h.data(), sizeof(spp_header));
	EXPECT_EQ(checksum(&p.header), 0);
	p.payload = read(p.header.data_size, timeout_ms);
	return p;
}

// Consumes nothing. A hang-up or a poll error also counts as not quiet.
bool RawPeer::quiet(int timeout_ms)
{
	pollfd p = { fd_, POLLIN, 0 };
	return poll(&p, 1, timeout_ms) == 0;
}

size_t RawPeer::discard_until(const std::atomic<bool> &stop)
{
	uint8_t buf[4096];
	size_t total = 0;
	for (;;) {
		// Read before polling: once it is set, every byte is already here.
		const bool stopped = stop;
		pollfd p = { fd_, POLLIN, 0 };
		// The 10 ms limit lets an idle loop notice stop; after that, only bytes already waiting
		// are taken.
		if (poll(&p, 1, stopped ? 0 : 10) <= 0) {
			if (stopped)
				return total;
			continue;
		}
		ssize_t r = ::read(fd_, buf, sizeof(buf));
		if (r <= 0)
			return total;
		total += r;
	}
}

// For a futex call the first argument is the address waited on, which must fall inside object's
// heap block. object must therefore be the pointer malloc gave, not one into a block or on the
// stack.
bool waits_on_lock_inside(pid_t tid, const void *object)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", static_cast<int>(tid));
	FILE *f = fopen(path, "r");
	if (!f)
		return false;
	long number = -1;
	unsigned long address = 0;
	const bool parsed = fscanf(f, "%ld %lx", &number, &address) == 2;
	fclose(f);
	const auto start = reinterpret_cast<uintptr_t>(object);
	return parsed && number == SYS_futex && address >= start &&
	       address < start + malloc_usable_size(const_cast<void *>(object));
}

bool lock_waits_visible()
{
	static const bool visible = [] {
		// On the heap because the probe asks malloc for the block's size.
		auto held = std::make_unique<std::mutex>();
		held->lock();
		std::atomic<pid_t> tid{ 0 };
		std::thread waiter([&] {
			tid = gettid();
			std::lock_guard wait(*held);
		});
		const bool seen = wait_until(
		    [&] { return tid != 0 && waits_on_lock_inside(tid, held.get()); },
		    std::chrono::seconds(2));
		// Must come before the join, as the waiter ends only once it gets the lock.
		held->unlock();
		waiter.join();
		return seen;
	}();
	return visible;
}

void CallbackLog::record(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data,
                         uint32_t data_size)
{
	auto *log = static_cast<CallbackLog *>(ctx);
	std::lock_guard lock(log->lock_);
	// Copies the payload, so the log does not depend on the caller's buffer afterwards.
	log->calls_.push_back({ msg_type, arg, { data, data + data_size } });
	log->changed_.notify_all();
}

// n counts all calls since the log was made, including those before this wait.
bool CallbackLog::wait_for(size_t n, int timeout_ms)
{
	std::unique_lock lock(lock_);
	return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
	                         [&] { return calls_.size() >= n; });
}

// Returns a copy, so a test can walk it while more calls are recorded.
std::vector<CallbackLog::Call> CallbackLog::calls()
{
	std::lock_guard lock(lock_);
	return calls_;
}

} // namespace qv::test
