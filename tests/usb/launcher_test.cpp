// qv-sim: runs programs unchanged against the emulated module and hands back
// their exit status.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::test::TempDir;

namespace {

// Runs qv-sim with args, its output discarded; returns its exit status.
int run_sim(std::vector<std::string> args)
{
	// The launcher goes first, as argv[0]. The pointers in argv refer into args, so args must not
	// change once they are collected.
	args.insert(args.begin(), QV_SIM);
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		dup2(null, 2);
		execv(argv[0], argv.data());
		// Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
		// the test process, and no case below expects 126.
		_exit(126);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	// -1 means qv-sim itself died by a signal; its child's signal has to arrive as an ordinary
	// exit status.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ExitCase {
	const char *name;
	std::vector<std::string> args;
	int status;
};

void PrintTo(const ExitCase &c, std::ostream *os)
{
	*os << c.name;
}

class LauncherExit : public testing::TestWithParam<ExitCase>
{
};

TEST_P(LauncherExit, IsTheChildsStatus)
{
	EXPECT_EQ(run_sim(GetParam().args), GetParam().status);
}

// The shell in Signal kills itself with SIGTERM (15), which the launcher must report as 128 + 15 =
// 143. It must give 127 for a program that cannot be run and 2 for bad arguments of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherExit,
    testing::Values(
        ExitCase{ "EchoPeerCarriesBytesBothWays", { "--peer=echo", LINK_CLIENT, "echo" }, 0 },
#ifdef QV_SIM_HAVE_MODULE
        ExitCase{ "PingsTheModuleStandIn", { LINK_CLIENT, "ping" }, 0 },
#endif
        ExitCase{ "NobodyServingTimesOut", { "--peer=none", "--", LINK_CLIENT, "echo" }, 1 },
        ExitCase{ "ExitCode", { "sh", "-c", "exit 7" }, 7 },
        ExitCase{ "Signal", { "sh", "-c", "kill -TERM $$" }, 128 + SIGTERM },
        ExitCase{ "CannotRun", { "/nonexistent/program" }, 127 },
        ExitCase{ "NoProgram", { "--peer=echo" }, 2 },
        ExitCase{ "UnknownOption", { "--frobnicate", "true" }, 2 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Launcher, GivesTheChildThePreloadAndRemovesTheTestbedAfterwards)
{
	const TempDir scratch;
	const std::string path = scratch.file("child-environment");
	ASSERT_EQ(
	    run_sim(
	        { "--peer=none", "sh", "-c",
	          "printf '%s\\n%s\\n' \"$UMOCKDEV_DIR\" \"$LD_PRELOAD\" > " + path }),
	    0);
	std::ifstream in(path);
	std::string dir, preload;
	std::getline(in, dir);
	std::getline(in, preload);
	// The testbed is made where every GLib program makes its temporary files.
	const char *tmpdir = getenv("TMPDIR");
	// An empty TMPDIR counts as unset.
	const std::string testbeds = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/umockdev.";
	// rfind from position 0 can match only at the start, so this is a prefix test. It also rules
	// out an empty dir, for which the stat() below would fail without showing that anything was
	// removed.
	EXPECT_EQ(dir.rfind(testbeds, 0), 0u) << dir;
	EXPECT_NE(preload.find("libumockdev-preload.so.0"), std::string::npos) << preload;
	struct stat st;
	EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " is left behind";
}

} // namespace
