/*
 * Reads a launcher's command line and runs PROGRAM as its child while a peer serves the device.
 * parse yields a Command; catch_signals must run before anything that needs tearing down is made;
 * a Server then starts the chosen peer, and run_child forks, forwards signals and turns the wait
 * status into an exit status. The signal handler and run_child share g_child and g_signal.
 */
#include "launch.h"

#include "module.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace qv::sim::launch {

namespace {

// The echo thread looks at stop_ between transport calls, so this bounds how long each call can
// delay the destructor.
constexpr int kEchoTimeoutMs = 50;

constexpr int kForwarded[] = { SIGINT, SIGTERM, SIGHUP, SIGQUIT };

// 0 while there is no child to forward to.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_signal = 0; // the latest one caught

void forward_signal(int sig)
{
	// Kept even without a child, so that run_child can refuse to start one.
	g_signal = sig;
	if (g_child > 0)
		kill(g_child, sig);
}

sigset_t forwarded_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : kForwarded)
		sigaddset(&set, sig);
	return set;
}

bool parse_peer(const std::string &value, Peer *peer)
{
	if (value == "module")
		*peer = Peer::module;
	else if (value == "echo")
		*peer = Peer::echo;
	else if (value == "none")
		*peer = Peer::none;
	else
		return false;
	return true;
}

} // namespace

std::string usage(const char *name, const char *description, const char *own_options)
{
	return std::string("usage: ") + name + " [options] [--] PROGRAM [ARGS...]\n" + description +
	       "\n"
	       "options:\n"
	       "  --peer=module  serve the device with the module stand-in (default)\n"
	       "  --peer=echo    send back every byte the host writes\n"
	       "  --peer=none    nothing serves the device: transfers time out\n" +
	       own_options +
	       "  -h, --help     show this help\n"
	       "\n"
	       "Exit status: PROGRAM's, 128+N when it died of signal N, 127 when it\n"
	       "could not be run, 2 on a usage error.\n";
}

std::variant<Command, int> parse(int argc, char **argv, const char *name,
                                 const std::string &usage_text, const OptionParser &own)
{
	Command command;
	int i = 1;
	// Stops at the first argument without a dash, so PROGRAM's own options are left alone.
	for (; i < argc && argv[i][0] == '-'; i++) {
		const std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a == "-h" || a == "--help") {
			fputs(usage_text.c_str(), stdout);
			return 0;
		}
		if (a.rfind("--peer=", 0) == 0 && parse_peer(a.substr(7), &command.peer))
			continue;
		// A bad --peer value is reported here and never offered to the launcher's own parser.
		const Option taken = a.rfind("--peer=", 0) == 0 ? Option::bad_value : own(a);
		if (taken == Option::taken)
			continue;
		fprintf(stderr, "%s: %s %s\n%s", name,
		        taken == Option::unknown ? "unknown option" : "bad value in", a.c_str(),
		        usage_text.c_str());
		return 2;
	}
	if (i >= argc) {
		fputs(usage_text.c_str(), stderr);
		return 2;
	}
	// Points into argv, whose closing null also ends this list.
	command.program = argv + i;
	return command;
}

void catch_signals()
{
	struct sigaction sa {
	};
	sa.sa_handler = forward_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : kForwarded)
		sigaction(sig, &sa, nullptr);
}

int run_child(const char *name, char **program, char **envp)
{
	catch_signals();
	// Held back until the child is known, so that none is lost in between.
	const sigset_t set = forwarded_set();
	sigset_t old;
	sigprocmask(SIG_BLOCK, &set, &old);
	if (g_signal) {
		sigprocmask(SIG_SETMASK, &old, nullptr);
		return 128 + g_signal;
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		// The signal mask survives exec, so the program would otherwise start with these signals
		// blocked.
		sigprocmask(SIG_SETMASK, &old, nullptr);
		execvpe(program[0], program, envp ? envp : environ);
		fprintf(stderr, "%s: cannot run %s: %s\n", name, program[0], strerror(errno));
		_exit(127);
	}
	if (pid < 0) {
		sigprocmask(SIG_SETMASK, &old, nullptr);
		fprintf(stderr, "%s: fork: %s\n", name, strerror(errno));
		return 1;
	}
	g_child = pid;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	int status = 0;
	// The handlers are installed without SA_RESTART, so a forwarded signal interrupts the wait.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// Once reaped, the pid may be reused by another process.
	g_child = 0;
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return WEXITSTATUS(status);
}

// ---- EchoPeer

EchoPeer::EchoPeer(const qv_spp_io &io) : io_(io), thread_([this] { run(); })
{
}

EchoPeer::~EchoPeer()
{
	stop_ = true;
	thread_.join();
}

// Starts inside the constructor; thread_ is declared last, so io_ and stop_ are ready by then.
void EchoPeer::run()
{
	std::vector<uint8_t> buf(1 << 16);
	while (!stop_) {
		int n = io_.read_fn(io_.read_ctx, buf.data(), static_cast<int>(buf.size()),
		                    kEchoTimeoutMs);
		if (n < 0)
			return;
		// A write may take part of the bytes, or none on a time-out; the rest is tried again.
		for (int off = 0; off < n && !stop_;) {
			int w =
			    io_.write_fn(io_.write_ctx, buf.data() + off, n - off, kEchoTimeoutMs);
			if (w < 0)
				return;
			off += w;
		}
	}
}

// ---- Server

Server::Server(Peer peer, const qv_spp_io &io)
{
	if (peer == Peer::module)
		module_ = std::make_unique<Module>(io);
	if (peer == Peer::echo)
		echo_ = std::make_unique<EchoPeer>(io);
}

// Defined here because launch.h only declares Module, and unique_ptr needs the whole type to
// delete it.
Server::~Server() = default;

} // namespace qv::sim::launch
