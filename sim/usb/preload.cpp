// Finding the preload and sanitizer libraries and re-executing under them.
#include "preload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv::sim {

namespace {

// Makes the program run with the umockdev preload library: ensure_preload looks for it in the
// process's own memory map and, if it is missing, executes the same program again with a new
// LD_PRELOAD. The guard variable passes through the exec in the environment, so a second failure
// ends the program instead of looping. preload_loadable tries the library in a child process and
// reports the loader's error.
constexpr const char *kReexecGuard = "QV_SIM_PRELOAD_REEXEC";

bool is_sanitizer_runtime(const std::string &path)
{
	// Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole string is
	// the name.
	const std::string name = path.substr(path.find_last_of('/') + 1);
	for (const char *p : { "libasan.so", "libtsan.so", "libclang_rt.asan", "libclang_rt.tsan" })
		if (name.rfind(p, 0) == 0)
			return true;
	return false;
}

} // namespace

std::string mapped_library(const char *prefix)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	while (std::getline(maps, line)) {
		const size_t slash = line.find('/');
		if (slash == std::string::npos)
			continue;
		const std::string path = line.substr(slash);
		const std::string name = path.substr(path.find_last_of('/') + 1);
		if (name.rfind(prefix, 0) == 0)
			return path;
	}
	return {};
}

bool preload_loadable(std::string *why)
{
	int pipe_fds[2];
	if (pipe(pipe_fds) != 0) {
		*why = std::string("pipe: ") + strerror(errno);
		return false;
	}
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid < 0) {
		*why = std::string("fork: ") + strerror(errno);
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		return false;
	}
	// The child loads the library so that its constructors never run in this process, and leaves
	// by _exit to skip the exit handlers and stdio buffers it inherited.
	if (pid == 0) {
		close(pipe_fds[0]);
		if (dlopen(kPreloadLibrary, RTLD_NOW | RTLD_LOCAL))
			_exit(0);
		const char *error = dlerror();
		if (write(pipe_fds[1], error, strlen(error)) < 0)
			_exit(2);
		_exit(1);
	}
	// While the parent held this end open, the read loop would never see end of file.
	close(pipe_fds[1]);
	std::string reason;
	char buf[512];
	for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
		if (n > 0)
			reason.append(buf, static_cast<size_t>(n));
		else if (errno != EINTR)
			break;
	}
	close(pipe_fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// A child killed by a signal also counts as a failure, usually with no reason in the pipe.
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	*why = reason.empty() ? "the loader gave no reason" : reason;
	return false;
}

bool preload_active()
{
	return !mapped_library("libumockdev-preload.so").empty();
}

// Sanitizer runtimes go first, since AddressSanitizer insists on leading the library list, then
// the preload library, then the rest. With no runtime mapped, "libfoo.so:libasan.so.8" becomes
// libasan.so.8, kPreloadLibrary, libfoo.so, joined by colons.
std::string preload_env(const char *existing)
{
	std::vector<std::string> first, rest;
	for (const char *rt : { "libasan.so", "libtsan.so" }) {
		std::string path = mapped_library(rt);
		if (!path.empty())
			first.push_back(path);
	}
	std::stringstream in(existing ? existing : "");
	std::string item;
	while (in >> item) { // entries are separated by spaces or colons
		std::stringstream parts(item);
		std::string entry;
		while (std::getline(parts, entry, ':')) {
			if (entry.empty() || entry.find("libumockdev-preload") != std::string::npos)
				continue;
			(is_sanitizer_runtime(entry) ? first : rest).push_back(entry);
		}
	}
	std::string out;
	std::vector<std::string> seen;
	auto add = [&](const std::string &e) {
		if (std::find(seen.begin(), seen.end(), e) != seen.end())
			return;
		seen.push_back(e);
		out += (out.empty() ? "" : ":") + e;
	};
	for (const auto &e : first)
		add(e);
	add(kPreloadLibrary);
	for (const auto &e : rest)
		add(e);
	return out;
}

void ensure_preload(char **argv)
{
	if (preload_active()) {
		// Cleared so that programs started from here do not inherit it and mistake it for a failed
		// attempt of their own.
		unsetenv(kReexecGuard);
		return;
	}
	if (getenv(kReexecGuard)) {
		fprintf(stderr,
		        "%s: %s is not loaded although LD_PRELOAD names it (LD_PRELOAD=%s)\n",
		        argv[0], kPreloadLibrary, getenv("LD_PRELOAD") ? getenv("LD_PRELOAD") : "");
		exit(1);
	}
	const std::string env = preload_env(getenv("LD_PRELOAD"));
	setenv("LD_PRELOAD", env.c_str(), 1);
	setenv(kReexecGuard, "1", 1);
	fflush(nullptr);
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	// readlink does not terminate the string; the byte held back above leaves room for this.
	self[n > 0 ? n : 0] = '\0';
	execv(n > 0 ? self : "/proc/self/exe", argv);
	fprintf(stderr, "%s: cannot re-execute under %s: %s\n", argv[0], kPreloadLibrary,
	        strerror(errno));
	exit(1);
}

} // namespace qv::sim
