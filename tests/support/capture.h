// Test helpers: capturing the library's standard output, and waiting for a
// condition with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::test {

// Redirects descriptor 1 into a memory file for the lifetime of the object.
// text() flushes stdio first, so it sees everything printed so far, also by
// other threads.
class StdoutCapture
{
public:
	StdoutCapture();
	~StdoutCapture();
	StdoutCapture(const StdoutCapture &) = delete;
	StdoutCapture &operator=(const StdoutCapture &) = delete;

	std::string text() const;
	size_t count(const std::string &needle) const;
	bool contains(const std::string &needle) const { return count(needle) > 0; }
	// Waits until needle has been printed at least `times` times.
	bool wait_for(const std::string &needle, size_t times = 1,
	              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
	int saved_ = -1;
	int file_ = -1;
};

// Polls pred until it holds or the timeout passes; returns its last value.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Replaces the source line in every "qv_spp(123): " style prefix with N, so
// that a test can compare whole messages.
std::string mask_lines(const std::string &text);

// The text without every occurrence of a report that starts with `start`
// and ends with the next newline.
std::string without_reports(std::string text, const std::string &start);

} // namespace qv::test
