// Bulk I/O on FunctionFS endpoint files with time-outs. A plain read() or
// write() on an endpoint file blocks with no time-out and cannot be
// interrupted, so every transfer is a kernel AIO request that is waited for
// with a time-out and cancelled at teardown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <linux/aio_abi.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::sim {

using Clock = std::chrono::steady_clock;
// A time-out in the transport's terms: none for timeout_ms 0.
std::optional<Clock::time_point> deadline_after(int timeout_ms);

// An owned file descriptor.
class Fd
{
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	~Fd();
	Fd(const Fd &) = delete;
	Fd &operator=(Fd &&other) noexcept;
	int get() const { return fd_; }

private:
	int fd_;
};

// Whether the host has configured the device, fed by the ep0 events.
class LinkState
{
public:
	void set_bound(bool bound);     // the gadget is bound to the UDC, or not
	void set_enabled(bool enabled); // FunctionFS ENABLE, or DISABLE / UNBIND
	void close();                   // teardown: waiters leave, the link stays down
	// 1 once the link is up, 0 when the deadline passed first, -ESHUTDOWN
	// when the gadget is not bound (waiting would not help) or closing.
	int wait_up(std::optional<Clock::time_point> deadline);

private:
	std::mutex mu_;
	std::condition_variable cv_;
	bool bound_ = false;
	bool enabled_ = false;
	bool closed_ = false;
};

// One kernel AIO context with at most one request in flight.
class AioRequest
{
public:
	AioRequest();
	~AioRequest(); // cancels the request in flight, then waits for it
	AioRequest(const AioRequest &) = delete;
	AioRequest &operator=(const AioRequest &) = delete;

	int submit(int fd, bool read, void *buf, size_t len); // 0 or -errno
	bool pending() const { return pending_; }
	// The finished request's result (bytes or -errno), or nullopt when the
	// deadline passed first; the request then stays in flight.
	std::optional<long> wait(std::optional<Clock::time_point> deadline);

private:
	aio_context_t ctx_ = 0;
	iocb cb_{};
	bool pending_ = false;
};

// One endpoint file. Reads go through a buffer of whole packets (bytes beyond
// what the caller asked for are kept for the next read), and a read that
// times out leaves its request queued, so no byte is lost to a time-out. A
// write returns once queued; the next one waits for it first.
class Endpoint
{
public:
	Endpoint(const std::string &path, LinkState &link); // throws naming the path
	Endpoint(const Endpoint &) = delete;
	Endpoint &operator=(const Endpoint &) = delete;

	int read(uint8_t *buf, int len, int timeout_ms);
	int write(const uint8_t *buf, int len, int timeout_ms);

private:
	size_t read_size(size_t needed) const;
	int finish_write(std::optional<Clock::time_point> deadline);

	LinkState &link_;
	Fd fd_;
	std::mutex mu_;
	std::vector<uint8_t> buffer_; // the request's bytes
	size_t begin_ = 0, end_ = 0;  // unread bytes of a finished read
	AioRequest request_;          // last: it ends before the buffer and the file go
};

} // namespace qv::sim
