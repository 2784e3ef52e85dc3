// What the process holds, from /proc/self: memory, descriptors, threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::test {

struct Resources {
	int64_t rss_kb = 0; // VmRSS
	int64_t hwm_kb = 0; // VmHWM, the peak of VmRSS
	int fds = 0;        // entries of /proc/self/fd
	int threads = 0;    // entries of /proc/self/task
};

Resources sample_resources();

// Samples once the thread count has come down to at most `threads`: a
// joined thread can linger in /proc/self/task for a moment.
Resources sample_resources_settled(int threads,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));
// Samples once descriptors and threads have come down to at most those of
// `limit`: a descriptor that another thread owns (the emulated device's
// socket of a device that has gone) can close a moment after the event.
Resources sample_resources_settled(const Resources &limit,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(2));

std::string describe(const Resources &r);

// A count from the environment variable `name`, or `fallback` when it is
// unset or not a positive number.
uint64_t count_from_env(const char *name, uint64_t fallback);

// False in sanitizer builds, where resident memory does not measure leaks:
// ASan's quarantine keeps freed blocks, ThreadSanitizer's shadow and
// metadata grow with every address touched. (LeakSanitizer, part of the ASan
// build, checks for leaks at exit there.)
constexpr bool kRssMeasuresLeaks =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

} // namespace qv::test
