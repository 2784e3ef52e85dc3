// A peer that speaks raw bytes to a real endpoint over a socket link: the
// test sees and writes the exact bytes on the wire.
#pragma once

#include "qv.h"
#include "socket_link.h"
#include "spp_wire.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qv::test {

struct Packet {
	spp_header header;
	std::vector<uint8_t> payload;
};

std::vector<uint8_t> header_bytes(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg,
                                  uint32_t data_size);
std::vector<uint8_t> packet_bytes(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg,
                                  const std::vector<uint8_t> &payload = {});

// qv_spp_init, waiting until the reader thread has announced itself, so that
// a later StdoutCapture sees only what the test provokes.
qv_spp *init_endpoint(const qv_spp_io &io, uint8_t *rx_buf = nullptr);

class RawPeer
{
public:
	explicit RawPeer(sim::SocketLink &link) : fd_(link.module_fd()) {}

	void write(const std::vector<uint8_t> &bytes);
	// Reads exactly n bytes or fails the test after the timeout.
	std::vector<uint8_t> read(size_t n, int timeout_ms = 5000);
	Packet read_packet(int timeout_ms = 5000);
	// True when nothing arrives within timeout_ms.
	bool quiet(int timeout_ms);
	// Reads and throws away what arrives until stop is set and nothing more
	// is waiting; returns the number of bytes.
	size_t discard_until(const std::atomic<bool> &stop);

private:
	int fd_;
};

// Whether thread tid sleeps on a lock that lies inside the heap object at
// object (an endpoint): it waits in a futex call on an address within that
// allocation. A thread seen so has got past everything it did before it
// began to wait, such as taking its deadline.
bool waits_on_lock_inside(pid_t tid, const void *object);
// Whether waits_on_lock_inside can see a wait here: under a user-mode
// emulator the kernel reports the emulator's own system calls, not the
// program's.
bool lock_waits_visible();

// Records what an endpoint's callbacks receive.
class CallbackLog
{
public:
	struct Call {
		uint16_t msg_type;
		uint32_t arg;
		std::vector<uint8_t> data;
	};

	static void record(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data,
	                   uint32_t data_size);
	bool wait_for(size_t n, int timeout_ms = 5000);
	std::vector<Call> calls();

private:
	std::mutex lock_;
	std::condition_variable changed_;
	std::vector<Call> calls_;
};

} // namespace qv::test
