#include "stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace qvctl {
namespace {

constexpr int kStopSignals[] = { SIGINT, SIGTERM };

// The handler may run on any thread, the library's included: lock-free
// atomics only.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_caught{ 0 };
std::atomic<int> g_caught_from{ 0 }; // a Sender of the signal caught
std::atomic<int> g_wake_fd{ -1 };
struct sigaction g_previous[std::size(kStopSignals)];

enum Sender { kNone, kParent, kOther };

Sender sender_of(const siginfo_t *info)
{
	return info->si_code == SI_USER && info->si_pid == getppid() ? kParent : kOther;
}

// Ctrl-C on a terminal signals its whole foreground process group, a
// launcher that runs qvctl (qv-sim, qv-gadget) included, and the launcher
// forwards what it gets; so does a signal sent to the group. The same signal
// once from the parent and once from elsewhere is one request to stop.
bool copy_of_the_first(int sig, Sender from)
{
	const int first = g_caught_from.load();
	return sig == g_caught.load() && first != kNone && (first == kParent) != (from == kParent);
}

void on_stop_signal(int sig, siginfo_t *info, void *)
{
	const Sender from = sender_of(info);
	if (g_caught.load() != 0) {
		if (copy_of_the_first(sig, from)) {
			g_caught_from.store(kNone); // any further one is a second request
			return;
		}
		// Asked twice: no more waiting for the clean-up. The signal stays
		// blocked until the handler returns, then the default action ends
		// the program.
		signal(sig, SIG_DFL);
		raise(sig);
		return;
	}
	g_caught_from.store(from);
	g_caught.store(sig);
	const int saved = errno;
	const char byte = 1;
	if (write(g_wake_fd.load(), &byte, 1) < 0) {
		// Full (it already holds a wake-up) or not there: nothing to do.
	}
	errno = saved;
}

// The read end of a pipe that lives as long as the program, so that a handler
// still running on another thread never writes to a descriptor reused since.
int wake_pipe()
{
	static const int read_end = [] {
		int fds[2];
		if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
			return -1;
		g_wake_fd.store(fds[1]);
		return fds[0];
	}();
	return read_end;
}

} // namespace

StopSignals::StopSignals()
{
	wake_pipe();
	struct sigaction sa {
	};
	sa.sa_sigaction = on_stop_signal;
	sa.sa_flags = SA_RESTART | SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	for (int sig : kStopSignals)
		sigaddset(&sa.sa_mask, sig); // one handler at a time
	for (size_t i = 0; i < std::size(kStopSignals); i++) {
		sigaction(kStopSignals[i], nullptr, &g_previous[i]);
		if (g_previous[i].sa_handler != SIG_IGN)
			sigaction(kStopSignals[i], &sa, nullptr);
	}
}

StopSignals::~StopSignals()
{
	for (size_t i = 0; i < std::size(kStopSignals); i++)
		sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int StopSignals::caught()
{
	return g_caught.load();
}

bool StopSignals::wait_for(std::chrono::milliseconds timeout) const
{
	if (caught())
		return true;
	pollfd p{ wake_pipe(), POLLIN, 0 };
	poll(&p, 1, int(timeout.count()));
	return caught() != 0;
}

const char *signal_name(int sig)
{
	switch (sig) {
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	default:
		return "a signal";
	}
}

} // namespace qvctl
