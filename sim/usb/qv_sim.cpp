// qv-sim: runs a program unchanged against an emulated camera module.
//
// Creates a umockdev testbed with the emulated USB device, serves its bulk
// endpoints with the module stand-in (or a byte echo, or nothing), runs
// PROGRAM as a child under the umockdev preload library, waits for it, tears
// everything down and exits with the child's status.
#include "preload.h"
#include "usb_device.h"

#include "module.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char kUsage[] = "usage: qv-sim [options] [--] PROGRAM [ARGS...]\n"
                      "Runs PROGRAM against an emulated camera module (USB 040e:f63b).\n"
                      "\n"
                      "options:\n"
                      "  --peer=module  serve the device with the module stand-in (default)\n"
                      "  --peer=echo    send back every byte the host writes\n"
                      "  --peer=none    nothing serves the device: transfers time out\n"
                      "  --driver=NAME  a kernel driver NAME is bound to the interface\n"
                      "  -h, --help     show this help\n"
                      "\n"
                      "Exit status: PROGRAM's, 128+N when it died of signal N, 127 when it\n"
                      "could not be run, 2 on a usage error.\n";

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig)
{
	if (g_child > 0)
		kill(g_child, sig);
}

// Sends back whatever the host writes, until stopped.
class EchoPeer
{
public:
	explicit EchoPeer(qv::sim::UsbDevice &dev) : thread_([this, &dev] { run(dev); }) {}
	~EchoPeer()
	{
		stop_ = true;
		thread_.join();
	}

private:
	void run(qv::sim::UsbDevice &dev)
	{
		std::vector<uint8_t> buf(1 << 16);
		while (!stop_) {
			int n = dev.read(buf.data(), static_cast<int>(buf.size()), 50);
			if (n < 0)
				return;
			for (int off = 0; off < n && !stop_;) {
				int w = dev.write(buf.data() + off, n - off, 50);
				if (w < 0)
					return;
				off += w;
			}
		}
	}

	std::atomic<bool> stop_{ false };
	std::thread thread_;
};

} // namespace

int main(int argc, char **argv)
{
	std::string peer = "module";
	qv::sim::DeviceConfig config;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		const std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		} else if (a == "-h" || a == "--help") {
			fputs(kUsage, stdout);
			return 0;
		} else if (a.rfind("--peer=", 0) == 0) {
			peer = a.substr(7);
		} else if (a.rfind("--driver=", 0) == 0) {
			config.kernel_driver = a.substr(9);
		} else {
			fprintf(stderr, "qv-sim: unknown option %s\n%s", a.c_str(), kUsage);
			return 2;
		}
	}
	if (i >= argc || (peer != "module" && peer != "echo" && peer != "none")) {
		fputs(kUsage, stderr);
		return 2;
	}

	// Prepare the child's environment before there are threads to fork from.
	const char *old_preload = getenv("LD_PRELOAD");
	const std::string preload = "LD_PRELOAD=" + qv::sim::preload_env(old_preload);

	int status = 0;
	{
		qv::sim::Testbed testbed;
		auto device = std::make_unique<qv::sim::UsbDevice>(config);
		std::unique_ptr<EchoPeer> echo;
		std::unique_ptr<qv::sim::Module> module;
		if (peer == "module")
			module = std::make_unique<qv::sim::Module>(device->io());
		if (peer == "echo")
			echo = std::make_unique<EchoPeer>(*device);

		std::vector<std::string> env_store;
		for (char **e = environ; *e; e++)
			if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
				env_store.emplace_back(*e);
		env_store.push_back(preload);
		std::vector<char *> envp;
		for (auto &e : env_store)
			envp.push_back(e.data());
		envp.push_back(nullptr);

		struct sigaction sa {
		};
		sa.sa_handler = forward_signal;
		sigemptyset(&sa.sa_mask);
		for (int sig : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
			sigaction(sig, &sa, nullptr);

		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			execvpe(argv[i], argv + i, envp.data());
			fprintf(stderr, "qv-sim: cannot run %s: %s\n", argv[i], strerror(errno));
			_exit(127);
		}
		if (pid < 0) {
			fprintf(stderr, "qv-sim: fork: %s\n", strerror(errno));
			return 1;
		}
		g_child = pid;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		g_child = 0;

		// Tear down in order: the peer stops serving, the device leaves, the
		// testbed removes its directory.
		echo.reset();
		module.reset();
		device.reset();
	}
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return WEXITSTATUS(status);
}
