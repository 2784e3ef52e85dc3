// qv-gadget: runs a program unchanged against the module stand-in served as
// a real USB device (configfs gadget, FunctionFS) on this kernel's USB stack.
//
// Makes the gadget, serves it with the stand-in (or a byte echo, or nothing),
// waits until the host has configured it, runs PROGRAM as a child, waits for
// it, tears everything down and exits with the child's status.
#include "gadget.h"
#include "launch.h"
#include "module.h"
#include "spp_wire.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace launch = qv::sim::launch;

constexpr int kEnumerationTimeoutMs = 10000;
constexpr auto kConfigureTimeout = std::chrono::seconds(3);

const char kDescription[] =
    "Runs PROGRAM against the camera module stand-in served as USB device 040e:f63b\n"
    "through configfs and FunctionFS on this kernel (root; configfs mounted,\n"
    "libcomposite and usb_f_fs loaded, a UDC such as dummy_hcd's present).\n";
const char kOwnOptions[] = "  --fps=N        the stand-in's video: N frames a second (default 30)\n"
                           "  --width=W      frame width in pixels (default 640)\n"
                           "  --height=H     frame height in pixels (default 480), YUYV\n";

// Sets a positive number from "--NAME=N".
launch::Option number_option(const std::string &arg, const char *name, int32_t *value)
{
	const std::string prefix = std::string("--") + name + "=";
	if (arg.rfind(prefix, 0) != 0)
		return launch::Option::unknown;
	const std::string text = arg.substr(prefix.size());
	char *end = nullptr;
	long v = strtol(text.c_str(), &end, 10);
	if (text.empty() || *end != '\0' || v <= 0 || v > 0xFFFF)
		return launch::Option::bad_value;
	*value = static_cast<int32_t>(v);
	return launch::Option::taken;
}

// The stand-in starts at its default configuration and takes another only
// from a set-config request, as from a host. This transport hands it that
// request before the host's first byte and drops its answer (a header with
// no payload), so the host finds the configuration already in place.
class Configuring
{
public:
	Configuring(const qv_spp_io &inner, const qv_camera_config &config) : inner_(inner)
	{
		spp_header h;
		qv::build_header(SPP_KIND_REQ, 0, QV_MSG_SET_CAMERA_CONFIG, 0, sizeof config, &h);
		request_.resize(sizeof h + sizeof config);
		memcpy(request_.data(), &h, sizeof h);
		memcpy(request_.data() + sizeof h, &config, sizeof config);
	}
	qv_spp_io io() { return { read, write, this, this }; }
	bool answered() const { return answer_left_ == 0; }

private:
	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *self = static_cast<Configuring *>(ctx);
		const size_t left = self->request_.size() - self->request_sent_;
		if (left == 0)
			return self->inner_.read_fn(self->inner_.read_ctx, buf, len, timeout_ms);
		const size_t n = std::min(left, static_cast<size_t>(len));
		memcpy(buf, self->request_.data() + self->request_sent_, n);
		self->request_sent_ += n;
		return static_cast<int>(n);
	}
	static int write(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *self = static_cast<Configuring *>(ctx);
		const size_t left = self->answer_left_;
		if (left == 0)
			return self->inner_.write_fn(self->inner_.write_ctx, buf, len, timeout_ms);
		const size_t n = std::min(left, static_cast<size_t>(len));
		self->answer_left_ = left - n;
		return static_cast<int>(n);
	}

	const qv_spp_io inner_;
	std::vector<uint8_t> request_;
	size_t request_sent_ = 0;                            // the module's reader only
	std::atomic<size_t> answer_left_{ SPP_HEADER_SIZE }; // the module's sender only
};

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

bool same(const qv_camera_config &a, const qv_camera_config &b)
{
	return a.width == b.width && a.height == b.height && a.fps == b.fps && a.id == b.id;
}

int serve_and_run(const launch::Command &command, const qv_camera_config &video)
{
	qv::sim::Gadget gadget;
	Configuring configuring(gadget.io(), video);
	const bool configure = command.peer == launch::Peer::module;
	launch::Server server(command.peer, configure ? configuring.io() : gadget.io());
	if (configure &&
	    !wait_until(
	        [&] { return configuring.answered() && same(server.module()->config(), video); },
	        kConfigureTimeout)) {
		fputs("qv-gadget: the stand-in did not take the video configuration\n", stderr);
		return 1;
	}
	if (!gadget.wait_host(kEnumerationTimeoutMs)) {
		fputs("qv-gadget: the host did not configure the device\n", stderr);
		return 1;
	}
	return launch::run_child("qv-gadget", command.program);
}

} // namespace

int main(int argc, char **argv)
{
	const std::string usage = launch::usage("qv-gadget", kDescription, kOwnOptions);
	qv_camera_config video = qv::sim::default_config();
	auto parsed = launch::parse(argc, argv, "qv-gadget", usage, [&](const std::string &a) {
		for (auto [name, value] :
		     { std::pair{ "fps", &video.fps }, std::pair{ "width", &video.width },
		       std::pair{ "height", &video.height } })
			if (auto r = number_option(a, name, value); r != launch::Option::unknown)
				return r;
		return launch::Option::unknown;
	});
	if (const int *status = std::get_if<int>(&parsed))
		return *status;
	if (!qv::sim::valid_config(video)) {
		fprintf(stderr, "qv-gadget: the stand-in refuses %dx%d at %d fps\n%s", video.width,
		        video.height, video.fps, usage.c_str());
		return 2;
	}
	launch::catch_signals();
	try {
		return serve_and_run(std::get<launch::Command>(parsed), video);
	} catch (const std::exception &e) {
		fprintf(stderr, "qv-gadget: %s\n", e.what());
		return 1;
	}
}
