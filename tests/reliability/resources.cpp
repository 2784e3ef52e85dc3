/*
 * Reads the process's resident memory, open descriptors and thread count from /proc/self and turns
 * them into text for the tests' reports. The settled variants poll with wait_until until the
 * counts are down to a limit, then take a fresh sample whether or not that happened, so a leak
 * shows up in the figures the caller compares. Counts read from the environment come from here
 * too.
 */
#include "resources.h"

#include "capture.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>

namespace qv::test {

namespace {

// Skipping names that begin with a dot leaves out "." and ".."; a directory that cannot be opened
// counts as 0.
int entries(const char *dir)
{
	int n = 0;
	if (DIR *d = opendir(dir)) {
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
	}
	return n;
}

} // namespace

Resources sample_resources()
{
	Resources r;
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmRSS:", 0) == 0)
			r.rss_kb = std::atoll(line.c_str() + 6);
		else if (line.rfind("VmHWM:", 0) == 0)
			r.hwm_kb = std::atoll(line.c_str() + 6);
	}
	// Less the descriptor opendir holds while counting.
	r.fds = entries("/proc/self/fd") - 1;
	r.threads = entries("/proc/self/task");
	return r;
}

Resources sample_resources_settled(int threads, std::chrono::milliseconds timeout)
{
	wait_until([&] { return entries("/proc/self/task") <= threads; }, timeout);
	return sample_resources();
}

Resources sample_resources_settled(const Resources &limit, std::chrono::milliseconds timeout)
{
	wait_until(
	    [&] {
		    const Resources now = sample_resources();
		    return now.fds <= limit.fds && now.threads <= limit.threads;
	    },
	    timeout);
	return sample_resources();
}

std::string describe(const Resources &r)
{
	return "VmRSS " + std::to_string(r.rss_kb) + " kB, VmHWM " + std::to_string(r.hwm_kb) +
	       " kB, " + std::to_string(r.fds) + " fds, " + std::to_string(r.threads) + " threads";
}

uint64_t count_from_env(const char *name, uint64_t fallback)
{
	const char *v = std::getenv(name);
	if (!v || !*v)
		return fallback;
	char *end = nullptr;
	unsigned long long n = std::strtoull(v, &end, 10);
	// The whole string must be a number: "12x" stops at the x and gives the fallback, as does "0".
	return *end == '\0' && n > 0 ? n : fallback;
}

} // namespace qv::test
