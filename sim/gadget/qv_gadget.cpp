// qv-gadget: runs a program unchanged against the module stand-in served as
// a real USB device (configfs gadget, FunctionFS) on this kernel's USB stack.
//
// Makes the gadget, serves it with the stand-in (or a byte echo, or nothing),
// waits until the host has configured it, runs PROGRAM as a child, waits for
// it, tears everything down and exits with the child's status.
#include "gadget.h"
#include "launch.h"
#include "module.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace {

namespace launch = qv::sim::launch;

constexpr int kEnumerationTimeoutMs = 10000;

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

int serve_and_run(const launch::Command &command, const qv_camera_config &video)
{
	qv::sim::Gadget gadget;
	launch::Server server(command.peer, gadget.io());
	if (server.module())
		server.module()->set_camera_config(video);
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
