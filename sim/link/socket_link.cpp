/*
 * Joins two transports in one process through a socket pair. Both ends share the static read and
 * write, which find their End through ctx and wait in poll on their socket and on a wake pipe. cut
 * stores an error and makes that pipe readable for good, so it ends waits on both sides.
 */
#include "socket_link.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::sim {

SocketLink::SocketLink()
{
	int fds[2];
	// Stream sockets, large buffers: the link carries whole packets.
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
	    pipe2(wake_, O_CLOEXEC) != 0)
		abort();
	for (int fd : fds) {
		int size = 4 << 20;
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
	}
	// The transports point at these members, so the link must stay at its address while they are
	// in use.
	host_ = { this, fds[0], {} };
	module_ = { this, fds[1], {} };
	host_.io = { read, write, &host_, &host_ };
	module_.io = { read, write, &module_, &module_ };
}

SocketLink::~SocketLink()
{
	close(host_.fd);
	close(module_.fd);
	close(wake_[0]);
	close(wake_[1]);
}

void SocketLink::cut(int error)
{
	// Stored before the pipe is written, so a woken waiter finds it. It must be negative: wait's
	// callers take a positive result for readiness.
	cut_error_.store(error);
	// Wakes every waiter at once; the pipe stays readable.
	(void)!::write(wake_[1], "x", 1);
}

// 1 when the descriptor is ready, 0 on time-out, or the cut's error.
int SocketLink::wait(const End &end, short events, int timeout_ms)
{
	pollfd fds[2] = { { end.fd, events, 0 }, { end.link->wake_[0], POLLIN, 0 } };
	for (;;) {
		if (int error = end.link->cut_error_.load())
			return error;
		int r = poll(fds, 2, timeout_ms > 0 ? timeout_ms : -1);
		if (r < 0 && errno == EINTR)
			continue;
		// Checked again after poll, so that a cut wins over data that is ready.
		if (int error = end.link->cut_error_.load())
			return error;
		return r > 0 ? 1 : 0;
	}
}

int SocketLink::read(void *ctx, uint8_t *buf, int len, int timeout_ms)
{
	auto &end = *static_cast<End *>(ctx);
	for (;;) {
		int ready = wait(end, POLLIN, timeout_ms);
		if (ready <= 0)
			return ready;
		ssize_t r = recv(end.fd, buf, len, MSG_DONTWAIT);
		if (r > 0)
			return static_cast<int>(r);
		if (r == 0 || (errno != EAGAIN && errno != EINTR))
			return -EPIPE; // the peer closed its end
	}
}

int SocketLink::write(void *ctx, uint8_t *buf, int len, int timeout_ms)
{
	auto &end = *static_cast<End *>(ctx);
	for (;;) {
		int ready = wait(end, POLLOUT, timeout_ms);
		if (ready <= 0)
			return ready;
		ssize_t r = send(end.fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (r >= 0)
			return static_cast<int>(r);
		if (errno != EAGAIN && errno != EINTR)
			return -EPIPE;
	}
}

} // namespace qv::sim
