// qv-sim serves any number of programs, one connection at a time, as a bus
// does: a program that opens the module while another holds it fails at once
// with LIBUSB_ERROR_BUSY, and the next one after it connects and works. Real
// qvctl processes under the real launcher; each run's files live in a
// temporary directory of the test's own.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs argv, stdin /dev/null, stdout and stderr into the files given; returns
// the exit status, or 128 + the signal.
int run(std::vector<std::string> args, const std::string &out, const std::string &err)
{
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(open("/dev/null", O_RDONLY), 0);
		dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
		dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
		execvp(argv[0], argv.data());
		_exit(126);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The test's own directory, with what the scripts leave in it.
class TempDir : public qv::test::TempDir
{
public:
	std::string read(const std::string &name) const
	{
		std::ifstream in(file(name));
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}
	// The number in a file a script wrote with echo $?, -1 when none.
	int status(const std::string &name) const
	{
		const std::string text = read(name);
		return text.empty() ? -1 : atoi(text.c_str());
	}
};

bool contains(const std::string &s, const std::string &needle)
{
	return s.find(needle) != std::string::npos;
}

// The stand-in's counters that qv-sim --stats wrote, by name.
std::map<std::string, long long> stats_of(const TempDir &dir)
{
	std::map<std::string, long long> counts;
	std::istringstream in(dir.read("stats"));
	std::string name;
	long long count;
	while (in >> name >> count)
		counts[name] = count;
	return counts;
}

// Runs body with sh under qv-sim --stats, one module for all of it. In the
// script $Q is qvctl, $D the test's directory, and wait_for FILE TEXT [N]
// waits until FILE holds N lines (default 1) with TEXT, at most 60 s; it fails
// after that. Returns qv-sim's status; the launcher's own output goes to
// D/sim.out and D/sim.err.
int under_one_sim(const TempDir &dir, const std::string &body,
                  const std::vector<std::string> &sim_options = {})
{
	const std::string script =
	    std::string("Q=") + QVCTL + "; D=" + dir.path() +
	    "\n"
	    "wait_for() {\n"
	    "  n=0\n"
	    "  until [ \"$(grep -c -- \"$2\" \"$1\" 2>/dev/null)\" -ge \"${3:-1}\" ]; do\n"
	    "    n=$((n + 1)); [ $n -le 6000 ] || return 1; sleep 0.01\n"
	    "  done\n"
	    "}\n" +
	    body;
	std::vector<std::string> args = { QV_SIM, "--stats=" + dir.file("stats") };
	args.insert(args.end(), sim_options.begin(), sim_options.end());
	args.insert(args.end(), { "--", "sh", "-c", script });
	return run(args, dir.file("sim.out"), dir.file("sim.err"));
}

// What libqv prints (qvctl -v) when libusb refuses its claim: the libusb
// error code.
const std::string kBusyLine = "error (" + std::to_string(LIBUSB_ERROR_BUSY) + ")";

// The stream runs until it is stopped, so that it surely holds the module
// while the second program tries, however slow the machine is. With -v its
// stderr has libqv's line for each marker, which the stand-in sends after
// every 30th frame (once a second at 30 fps), the first one included: the
// script waits for frames by counting those lines.
constexpr const char *kMarkerLine = "--------------------adsada-------";
const std::string kStartStream =
    std::string("\"$Q\" -v stream --frames 1000000 --seconds 600 > $D/stream.out 2> "
                "$D/stream.err &\n"
                "s=$!\n"
                "wait_for $D/stream.err '") +
    kMarkerLine + "' || { kill -KILL $s; exit 90; }\n";

TEST(QvSimPrograms, SecondProgramIsBusyWhileTheFirstStreamsAndTheThirdConnects)
{
	TempDir dir;
	// After the refused ping the stream must go on: a second marker follows.
	const std::string then =
	    std::string("timeout 60 \"$Q\" -v ping > $D/busy.out 2> $D/busy.err\n"
	                "echo $? > $D/busy.status\n"
	                "kill -0 $s && echo yes > $D/held\n"
	                "wait_for $D/stream.err '") +
	    kMarkerLine +
	    "' 2 && echo yes > $D/went_on\n"
	    "kill -TERM $s; wait $s; echo $? > $D/stream.status\n"
	    "\"$Q\" ping > $D/third.out 2> $D/third.err\n"
	    "echo $? > $D/third.status\n";
	const int status = under_one_sim(dir, kStartStream + then);
	ASSERT_EQ(status, 0) << dir.read("sim.err");

	// The second program: refused at its claim, while the stream held the module.
	EXPECT_EQ(dir.status("busy.status"), 1) << dir.read("busy.err");
	EXPECT_TRUE(contains(dir.read("busy.err"), kBusyLine)) << dir.read("busy.err");
	EXPECT_EQ(dir.read("held"), "yes\n");

	// The first: unharmed, it streamed on until stopped and reported what it got.
	EXPECT_EQ(dir.read("went_on"), "yes\n") << dir.read("stream.err");
	EXPECT_EQ(dir.status("stream.status"), 0) << dir.read("stream.err");
	const std::string report = dir.read("stream.out");
	long long frames = 0;
	EXPECT_EQ(sscanf(report.c_str(), "frames: %lld in", &frames), 1) << report;
	EXPECT_GT(frames, 30) << report; // two markers: frames 0 and 30 came
	EXPECT_TRUE(contains(report, "stopped by: SIGTERM")) << report;

	// The third: connects once the first has gone, and the module answers.
	EXPECT_EQ(dir.status("third.status"), 0) << dir.read("third.err");
	EXPECT_TRUE(contains(dir.read("third.out"), "ping: answered")) << dir.read("third.out");

	// The stream's three commands (camera, video, stop) and the third's ping:
	// nothing of the refused program reached the module.
	auto counts = stats_of(dir);
	EXPECT_EQ(counts["answers"], 4) << dir.read("stats");
	EXPECT_LE(frames, counts["video_frames"]) << dir.read("stats");
	EXPECT_EQ(counts["write_errors"], 0) << dir.read("stats");
}

// A program killed in any state leaves the module to the next program, whose
// ping is answered within 3 s: what the dead one had in flight (URBs, the
// rest of a packet it was sending) does not reach the next.
struct KilledState {
	const char *name;
	std::vector<std::string> sim_options;
	std::string start; // starts the program as $s, returns once it is in the state
	friend void PrintTo(const KilledState &k, std::ostream *os) { *os << k.name; }
};

class KilledProgram : public testing::TestWithParam<KilledState>
{
};

TEST_P(KilledProgram, LeavesTheModuleToTheNextWhosePingIsAnsweredWithin3s)
{
	TempDir dir;
	const std::string then = "kill -KILL $s; wait $s; echo $? > $D/killed.status\n"
	                         "\"$Q\" --timeout 3 ping > $D/next.out 2> $D/next.err\n"
	                         "echo $? > $D/next.status\n";
	const int status = under_one_sim(dir, GetParam().start + then, GetParam().sim_options);
	ASSERT_EQ(status, 0) << dir.read("sim.err");
	EXPECT_EQ(dir.status("killed.status"), 128 + SIGKILL);
	EXPECT_EQ(dir.status("next.status"), 0) << dir.read("next.err");
	EXPECT_TRUE(contains(dir.read("next.out"), "ping: answered")) << dir.read("next.out");
}

// Waits until the program has connected: libqv's line once its reader runs.
const std::string kConnected = "wait_for $D/p.err 'spp read thread run' || { kill -KILL $s; "
                               "exit 90; }\n";

INSTANTIATE_TEST_SUITE_P(
    States, KilledProgram,
    testing::Values(
        KilledState{ "Streaming", {}, kStartStream },
        // Its self-test is never answered: the program waits with a read
        // under way and nothing else.
        KilledState{ "WaitingForAnAnswer",
                     { "--drop-answer=65" },
                     "\"$Q\" -v --timeout 600 selftest > $D/p.out 2> $D/p.err &\ns=$!\n" +
                         kConnected },
        // The frame's data is never sent: killed between the frame's two
        // requests' answers.
        KilledState{ "FetchingAFrame",
                     { "--drop-answer=58:65535" },
                     "\"$Q\" -v --timeout 600 frame --out $D/f.png > $D/p.out 2> $D/p.err "
                     "&\ns=$!\n" +
                         kConnected },
        // Killed while chunks go out, most likely part-way through one.
        KilledState{ "Uploading",
                     {},
                     "truncate -s 256M $D/big.bin\n"
                     "\"$Q\" upload firmware $D/big.bin --progress > $D/p.out 2> $D/p.err "
                     "&\ns=$!\n"
                     "wait_for $D/p.err ' / ' 2 || { kill -KILL $s; exit 90; }\n" }),
    [](const auto &info) { return std::string(info.param.name); });

// Programs one after the other under one qv-sim: each connects, works and
// leaves the module to the next, which sees the state the earlier ones left.
TEST(QvSimPrograms, ProgramsOneAfterTheOtherAllSucceed)
{
	const std::vector<std::string> programs = {
		"ping",       "config set --width 320 --height 240",
		"ping",       "stream --frames 3",
		"config get", "selftest",
		"ping",
	};
	TempDir dir;
	std::string body;
	for (size_t i = 0; i < programs.size(); i++) {
		const std::string n = std::to_string(i);
		body += "\"$Q\" " + programs[i] + " > $D/" + n + ".out 2> $D/" + n +
		        ".err; echo $? > $D/" + n + ".status\n";
	}
	ASSERT_EQ(under_one_sim(dir, body), 0) << dir.read("sim.err");
	for (size_t i = 0; i < programs.size(); i++) {
		const std::string n = std::to_string(i);
		EXPECT_EQ(dir.status(n + ".status"), 0)
		    << "qvctl " << programs[i] << ":\n"
		    << dir.read(n + ".out") << dir.read(n + ".err");
	}
	EXPECT_TRUE(contains(dir.read("3.out"), "frame size: 320 x 240")) << dir.read("3.out");
	EXPECT_TRUE(contains(dir.read("4.out"), "320")) << dir.read("4.out");
	EXPECT_EQ(stats_of(dir)["write_errors"], 0) << dir.read("stats");
}

// Without the preload library (here: its file replaced by an empty one in a
// mount namespace of its own) qv-sim names the package and runs nothing.
TEST(QvSimPreload, MissingLibraryNamesItsDebianPackage)
{
	if (run({ "unshare", "-m", "true" }, "/dev/null", "/dev/null") != 0)
		GTEST_SKIP() << "no mount namespace here (unshare -m needs CAP_SYS_ADMIN)";
	TempDir dir;
	const std::string ran = dir.file("ran");
	const int status = run({ "unshare", "-m", "sh", "-c",
	                         std::string("mount --bind /dev/null ") + PRELOAD_LIBRARY +
	                             " && exec " + QV_SIM + " touch " + ran },
	                       dir.file("out"), dir.file("err"));
	EXPECT_EQ(status, 1) << dir.read("err");
	EXPECT_TRUE(contains(dir.read("err"), "libumockdev-preload.so.0")) << dir.read("err");
	EXPECT_TRUE(contains(dir.read("err"), "Debian package umockdev")) << dir.read("err");
	EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the program ran";
}

} // namespace
