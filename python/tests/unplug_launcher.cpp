// Runs PROGRAM against the emulated module, like qv-sim, and unplugs the
// emulated device when PROGRAM writes a byte to the pipe named in
// QV_UNPLUG_FIFO. Lets the Python tests pull the plug in the middle of a
// stream from inside the program under test.
#include "launch.h"
#include "preload.h"
#include "usb_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace launch = qv::sim::launch;

constexpr char kUnplug = 'u';
constexpr char kQuit = 'q';

std::vector<std::string> child_environment(const std::string &preload, const std::string &fifo)
{
	std::vector<std::string> env;
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
			env.emplace_back(*e);
	env.push_back(preload);
	env.push_back("QV_UNPLUG_FIFO=" + fifo);
	return env;
}

// Unplugs the device at the first kUnplug read from fd; ends at kQuit.
void serve_unplug_requests(int fd, qv::sim::UsbDevice &device)
{
	char c;
	while (read(fd, &c, 1) == 1 && c != kQuit)
		if (c == kUnplug)
			device.unplug();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
		return 2;
	}
	const char *tmp = getenv("TMPDIR");
	std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-unplug-XXXXXX";
	const char *dir = mkdtemp(dir_template.data());
	if (!dir) {
		perror("mkdtemp");
		return 1;
	}
	const std::string fifo = std::string(dir) + "/unplug";
	// Opened read-write, so that the open does not wait for a writer.
	int fd = -1;
	if (mkfifo(fifo.c_str(), 0600) != 0 || (fd = open(fifo.c_str(), O_RDWR)) < 0) {
		perror(fifo.c_str());
		rmdir(dir);
		return 1;
	}
	// The preload list is made before there are threads to fork from.
	const std::string preload = "LD_PRELOAD=" + qv::sim::preload_env(getenv("LD_PRELOAD"));

	launch::catch_signals();
	int status;
	{
		qv::sim::Testbed testbed; // sets UMOCKDEV_DIR, which the child inherits
		std::vector<std::string> env = child_environment(preload, fifo);
		std::vector<char *> envp;
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		qv::sim::UsbDevice device;
		launch::Server server(launch::Peer::module, device.io());
		std::thread unplugger(serve_unplug_requests, fd, std::ref(device));
		status = launch::run_child(argv[0], argv + 1, envp.data());
		const char quit = kQuit;
		if (write(fd, &quit, 1) != 1)
			perror("unplug pipe");
		unplugger.join();
	}
	close(fd);
	unlink(fifo.c_str());
	rmdir(dir);
	return status;
}
