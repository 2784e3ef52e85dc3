// A byte link between two transports over a Unix socket pair: the in-process
// stand-in for the USB link. Each end is a qv_spp_io.
#pragma once

#include "qv.h"

#include <atomic>

namespace qv::sim {

class SocketLink
{
public:
	SocketLink();
	~SocketLink();
	SocketLink(const SocketLink &) = delete;
	SocketLink &operator=(const SocketLink &) = delete;

	// The host's end (what the library uses) and the module's end.
	const qv_spp_io &host() const { return host_.io; }
	const qv_spp_io &module() const { return module_.io; }

	// Both ends fail from now on, as an unplugged device does: every read
	// and write returns `error` at once.
	void cut(int error);
	bool is_cut() const { return cut_error_.load() != 0; }

	// Raw descriptors, for tests that play a peer by hand.
	int host_fd() const { return host_.fd; }
	int module_fd() const { return module_.fd; }

private:
	struct End {
		SocketLink *link;
		int fd;
		qv_spp_io io;
	};

	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms);
	static int write(void *ctx, uint8_t *buf, int len, int timeout_ms);
	static int wait(const End &end, short events, int timeout_ms);

	End host_;
	End module_;
	std::atomic<int> cut_error_{ 0 };
	int wake_[2];
};

} // namespace qv::sim
