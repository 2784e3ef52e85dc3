// qvctl's handling of the signals that ask it to stop: SIGINT (Ctrl-C) and
// SIGTERM.
//
// A command that must undo what it started (a stream leaves the camera on)
// holds a StopSignals while it runs: the first such signal is caught and only
// noted, so the command can wait for it, clean up, report and return its own
// exit status (a stopped stream reports what it counted). A second one ends
// the program at once, by the signal; but the same signal from the parent and
// from elsewhere counts once (Ctrl-C reaches a launcher such as qv-sim in the
// same process group too, and it forwards what it gets).
//
// A signal that was ignored when the program started (SIGINT of a background
// job of a non-interactive shell, nohup) stays ignored.
#pragma once

#include <chrono>

namespace qvctl {

class StopSignals
{
public:
	StopSignals();  // catches SIGINT and SIGTERM from now on
	~StopSignals(); // back to the actions they had before
	StopSignals(const StopSignals &) = delete;
	StopSignals &operator=(const StopSignals &) = delete;

	// The signal caught first, 0 while none came.
	static int caught();
	// Waits until a signal is caught or the time has passed; true when one
	// was caught (also before the call).
	bool wait_for(std::chrono::milliseconds timeout) const;

private:
	int pipe_[2] = { -1, -1 }; // written by the handler, to wake wait_for
};

// Name of a stop signal for messages and reports: "SIGINT", "SIGTERM".
const char *signal_name(int sig);

} // namespace qvctl
