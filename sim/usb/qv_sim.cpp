// qv-sim: runs a program unchanged against an emulated camera module.
//
// Creates a umockdev testbed with the emulated USB device, serves its bulk
// endpoints with the module stand-in (or a byte echo, or nothing), runs
// PROGRAM as a child under the umockdev preload library, waits for it, tears
// everything down and exits with the child's status.
#include "launch.h"
#include "preload.h"
#include "usb_device.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace launch = qv::sim::launch;

// This process's environment (with the testbed's variables) and the given
// LD_PRELOAD instead of its own.
std::vector<std::string> child_environment(const std::string &preload)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
			env.emplace_back(*e);
	env.push_back(preload);
	return env;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string usage = launch::usage(
	    "qv-sim", "Runs PROGRAM against an emulated camera module (USB 040e:f63b).\n",
	    "  --driver=NAME  a kernel driver NAME is bound to the interface\n");
	qv::sim::DeviceConfig config;
	auto parsed = launch::parse(argc, argv, "qv-sim", usage, [&](const std::string &a) {
		if (a.rfind("--driver=", 0) != 0)
			return launch::Option::unknown;
		config.kernel_driver = a.substr(9);
		return launch::Option::taken;
	});
	if (const int *status = std::get_if<int>(&parsed))
		return *status;
	const auto &command = std::get<launch::Command>(parsed);

	// Prepare the child's preload before there are threads to fork from.
	const char *old_preload = getenv("LD_PRELOAD");
	const std::string preload = "LD_PRELOAD=" + qv::sim::preload_env(old_preload);

	launch::catch_signals();
	qv::sim::Testbed testbed;
	auto device = std::make_unique<qv::sim::UsbDevice>(config);
	auto server = std::make_unique<launch::Server>(command.peer, device->io());
	std::vector<std::string> env = child_environment(preload);
	std::vector<char *> envp;
	for (auto &e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	const int status = launch::run_child("qv-sim", command.program, envp.data());
	// Tear down in order: the peer stops serving, the device leaves, the
	// testbed removes its directory.
	server.reset();
	device.reset();
	return status;
}
