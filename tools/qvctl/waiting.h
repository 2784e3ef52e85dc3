// What qvctl shows while it waits for the module: after 2 s without an end,
// a spinner on the status line that says what it waits for ("waiting for the
// module's answer to ping"), erased when the wait ends. Only with live
// feedback (see status_line.h).
#pragma once

#include "context.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qvctl {

class Waiting
{
public:
	// what completes "waiting for ...".
	Waiting(const Options &opt, std::string what);
	~Waiting(); // the wait has ended
	Waiting(const Waiting &) = delete;
	Waiting &operator=(const Waiting &) = delete;

	// Something moved (an upload's chunk was taken): the 2 s start again and
	// a spinner shown is erased.
	void moved();

private:
	void spin();

	const std::string what_;
	std::mutex lock_;
	std::condition_variable wake_;
	std::chrono::steady_clock::time_point since_;
	bool done_ = false;
	bool shown_ = false;
	std::thread thread_; // last: started once the rest is set
};

// Runs call, a library call that waits for the module, with a Waiting for
// "the module's answer to " + request; returns its result.
template <class Call>
int answer_to(const Options &opt, const std::string &request, Call call)
{
	Waiting w(opt, "the module's answer to " + request);
	return call();
}

} // namespace qvctl
