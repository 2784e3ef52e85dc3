// A module stand-in on one end of a socket link, and on the other end either
// the real protocol endpoint or a raw peer that reads and writes packets by
// hand.
#pragma once

#include "module.h"
#include "socket_link.h"
#include "qv.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qv::sim::test {

using namespace std::chrono_literals;

std::vector<uint8_t> words(std::initializer_list<int32_t> values);
template <typename T>
std::vector<uint8_t> bytes_of(const T &record)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&record);
	return { p, p + sizeof(T) };
}
// Deterministic bytes: 'a' + i mod 26.
std::vector<uint8_t> letters(size_t size);

struct Answer {
	int result = -1;
	uint32_t arg = 0;
	uint32_t total = 0;
	std::vector<uint8_t> payload; // the stored bytes
};

// The indications the host endpoint received, in order.
class Indications
{
public:
	struct Event {
		uint16_t type;
		uint32_t arg;
		std::vector<uint8_t> payload;
	};
	static void callback(void *ctx, uint16_t type, uint32_t arg, uint8_t *data, uint32_t size);
	bool wait(const std::function<bool(const std::vector<Event> &)> &pred,
	          std::chrono::milliseconds timeout = 5s) const;
	std::vector<Event> events() const;
	size_t count(uint16_t type) const;
	void clear();

private:
	mutable std::mutex mu_;
	mutable std::condition_variable cv_;
	std::vector<Event> events_;
};

// The module, and the real endpoint on the host's end.
class Rig
{
public:
	Rig();
	~Rig();
	Module &module() { return module_; }
	SocketLink &link() { return link_; }
	qv_spp *host() { return host_; }
	Indications &indications() { return indications_; }

	Answer ask(uint16_t type, uint32_t arg, std::span<const uint8_t> payload = {},
	           uint32_t capacity = 64 << 10, int timeout_ms = 5000);
	// A request that awaits nothing.
	int tell(uint16_t type, uint32_t arg, std::span<const uint8_t> payload = {});

private:
	SocketLink link_;
	Module module_{ link_.module() };
	Indications indications_;
	qv_spp *host_ = nullptr;
};

// The module, and a host end played by hand.
class RawRig
{
public:
	struct Packet {
		spp_header header;
		std::vector<uint8_t> payload;
	};
	Module &module() { return module_; }
	void write(std::span<const uint8_t> bytes);
	void send(uint8_t kind, uint16_t type, uint32_t arg, std::span<const uint8_t> payload = {},
	          bool more = false);
	// Exactly size bytes, or fewer when the timeout passed.
	std::vector<uint8_t> read(size_t size, std::chrono::milliseconds timeout = 5s);
	// The next packet; its header must be valid.
	Packet read_packet(std::chrono::milliseconds timeout = 5s);
	SocketLink &link() { return link_; }

private:
	SocketLink link_;
	Module module_{ link_.module() };
};

} // namespace qv::sim::test
