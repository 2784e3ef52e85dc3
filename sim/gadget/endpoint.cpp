#include "endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/functionfs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace qv::sim {

namespace {

// The largest read request, a whole number of packets at every speed. One
// request is in flight at a time, so its size sets the throughput of long
// host transfers: 8 MiB upload in 0.3 s with 1 MiB here, 0.6 s with 64 KiB.
constexpr size_t kMaxRead = 1 << 20;
constexpr size_t kHighSpeedPacket = 512;
// A longer write is cut here, a whole number of packets, so the host still
// sees one transfer.
constexpr size_t kMaxWrite = 1 << 20;

// The kernel's own timespec for io_getevents: two longs on both ABIs.
struct KernelTimespec {
	long tv_sec;
	long tv_nsec;
};

long sys_result(long r)
{
	return r < 0 ? -errno : r;
}

} // namespace

std::optional<Clock::time_point> deadline_after(int timeout_ms)
{
	if (timeout_ms <= 0)
		return std::nullopt;
	return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

Fd::~Fd()
{
	if (fd_ >= 0)
		::close(fd_);
}

Fd &Fd::operator=(Fd &&other) noexcept
{
	if (this != &other) {
		if (fd_ >= 0)
			::close(fd_);
		fd_ = std::exchange(other.fd_, -1);
	}
	return *this;
}

// ---- LinkState

void LinkState::set_bound(bool bound)
{
	std::lock_guard lock(mu_);
	bound_ = bound;
	if (!bound)
		enabled_ = false;
	cv_.notify_all();
}

void LinkState::set_enabled(bool enabled)
{
	std::lock_guard lock(mu_);
	enabled_ = enabled;
	cv_.notify_all();
}

void LinkState::close()
{
	std::lock_guard lock(mu_);
	closed_ = true;
	cv_.notify_all();
}

int LinkState::wait_up(std::optional<Clock::time_point> deadline)
{
	std::unique_lock lock(mu_);
	auto settled = [&] { return closed_ || !bound_ || enabled_; };
	if (deadline)
		cv_.wait_until(lock, *deadline, settled);
	else
		cv_.wait(lock, settled);
	if (closed_ || !bound_)
		return -ESHUTDOWN;
	return enabled_ ? 1 : 0;
}

// ---- AioRequest

AioRequest::AioRequest()
{
	if (syscall(SYS_io_setup, 1, &ctx_) < 0)
		throw std::runtime_error(std::string("io_setup: ") + strerror(errno));
}

AioRequest::~AioRequest()
{
	if (pending_) {
		io_event ev{};
		syscall(SYS_io_cancel, ctx_, &cb_, &ev);
		// A cancelled FunctionFS request still completes through the ring.
		wait(Clock::now() + std::chrono::seconds(1));
	}
	// Waits for whatever is still in flight.
	syscall(SYS_io_destroy, ctx_);
}

int AioRequest::submit(int fd, bool read, void *buf, size_t len)
{
	cb_ = {};
	cb_.aio_fildes = static_cast<uint32_t>(fd);
	cb_.aio_lio_opcode = read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
	cb_.aio_buf = reinterpret_cast<uintptr_t>(buf);
	cb_.aio_nbytes = len;
	iocb *list[] = { &cb_ };
	long r = sys_result(syscall(SYS_io_submit, ctx_, 1, list));
	if (r == 1)
		pending_ = true;
	return r < 0 ? static_cast<int>(r) : 0;
}

std::optional<long> AioRequest::wait(std::optional<Clock::time_point> deadline)
{
	for (;;) {
		KernelTimespec ts{};
		if (deadline) {
			auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
			auto ns =
			    std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
			ts = { static_cast<long>(ns / 1000000000),
			       static_cast<long>(ns % 1000000000) };
		}
		io_event ev{};
		long r = sys_result(
		    syscall(SYS_io_getevents, ctx_, 1, 1, &ev, deadline ? &ts : nullptr));
		if (r == 1) {
			pending_ = false;
			return static_cast<long>(ev.res);
		}
		if (r == 0)
			return std::nullopt;
		if (r != -EINTR) {
			pending_ = false;
			return r;
		}
	}
}

// ---- Endpoint

Endpoint::Endpoint(const std::string &path, LinkState &link)
    : link_(link), fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC))
{
	if (fd_.get() < 0)
		throw std::runtime_error("open " + path + ": " + strerror(errno));
}

// With O_NONBLOCK a submit on a disabled endpoint fails with EAGAIN instead
// of waiting for the host: that is the link being down.
static int link_error(long r)
{
	return static_cast<int>(r == -EAGAIN ? -ESHUTDOWN : r);
}

// A read request completes when it is full or at a short packet. A host
// transfer that ends on a packet boundary sends no short packet, so a request
// larger than what the reader needs could wait for the host's next transfer.
// The request asks for the bytes needed, rounded up to whole packets: no
// packet overflows it (that would lose its data) and it completes once the
// needed bytes are in.
size_t Endpoint::read_size(size_t needed) const
{
	usb_endpoint_descriptor desc{};
	size_t packet = kHighSpeedPacket;
	if (ioctl(fd_.get(), FUNCTIONFS_ENDPOINT_DESC, &desc) == 0 && desc.wMaxPacketSize != 0)
		packet = le16toh(desc.wMaxPacketSize) & 0x7ff;
	return std::min((needed + packet - 1) / packet * packet, kMaxRead / packet * packet);
}

int Endpoint::read(uint8_t *buf, int len, int timeout_ms)
{
	std::lock_guard lock(mu_);
	const auto deadline = deadline_after(timeout_ms);
	while (begin_ == end_) {
		if (!request_.pending()) {
			if (int up = link_.wait_up(deadline); up <= 0)
				return up;
			buffer_.resize(kMaxRead);
			const size_t size = read_size(static_cast<size_t>(std::max(len, 1)));
			if (int r = request_.submit(fd_.get(), true, buffer_.data(), size); r < 0)
				return link_error(r);
		}
		auto r = request_.wait(deadline);
		if (!r)
			return 0;
		if (*r < 0)
			return link_error(*r);
		begin_ = 0;
		end_ = static_cast<size_t>(*r); // 0 for a zero-length packet: read on
	}
	const size_t n = std::min(end_ - begin_, static_cast<size_t>(std::max(len, 0)));
	memcpy(buf, buffer_.data() + begin_, n);
	begin_ += n;
	return static_cast<int>(n);
}

// 1 once the previous write's transfer is done (or there was none), 0 when
// the deadline passed first, or its error.
int Endpoint::finish_write(std::optional<Clock::time_point> deadline)
{
	if (!request_.pending())
		return 1;
	auto r = request_.wait(deadline);
	if (!r)
		return 0;
	return *r < 0 ? link_error(*r) : 1;
}

int Endpoint::write(const uint8_t *buf, int len, int timeout_ms)
{
	std::lock_guard lock(mu_);
	const auto deadline = deadline_after(timeout_ms);
	if (int done = finish_write(deadline); done <= 0)
		return done;
	if (int up = link_.wait_up(deadline); up <= 0)
		return up;
	const size_t n = std::min(static_cast<size_t>(std::max(len, 0)), kMaxWrite);
	buffer_.assign(buf, buf + n);
	if (int r = request_.submit(fd_.get(), false, buffer_.data(), n); r < 0)
		return link_error(r);
	return static_cast<int>(n);
}

} // namespace qv::sim
