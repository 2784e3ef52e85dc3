// qvctl as users run it: a process, through the qv-sim launcher, against the
// module stand-in behind the emulated USB device (real libqv, real libusb).
// Checks results, JSON, exit statuses and the written PNG.
#include "json_value.h"
#include "module.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qv::test::TempDir;

namespace {

using qv::test::JsonValue;
using qv::test::parse_json;

struct Result {
	int status = -1; // exit status, or 128 + signal
	std::string out, err;
	long peak_rss_kb = -1; // the child's largest resident set
};

std::string read_all(int fd)
{
	std::string s;
	// The child wrote through a duplicate of this descriptor and so moved the shared offset to the
	// end; without the seek the first read would return nothing.
	lseek(fd, 0, SEEK_SET);
	char buf[65536];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, size_t(n));
	return s;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs argv with stdout and stderr captured separately, stdin /dev/null, and
// env added to the environment.
Result run(std::vector<std::string> args, const Environment &env = {})
{
	FILE *out = tmpfile(), *err = tmpfile();
	std::vector<char *> argv;
	for (auto &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(fileno(out), 1);
		dup2(fileno(err), 2);
		for (const auto &[name, value] : env)
			setenv(name.c_str(), value.c_str(), 1);
		execv(argv[0], argv.data());
		_exit(126);
	}
	Result r;
	int status = 0;
	struct rusage usage = {};
	wait4(pid, &status, 0, &usage);
	r.peak_rss_kb = usage.ru_maxrss;
	r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	r.out = read_all(fileno(out));
	r.err = read_all(fileno(err));
	fclose(out);
	fclose(err);
	return r;
}

// qvctl ARGS through the launcher.
Result qvctl(std::vector<std::string> args, std::vector<std::string> sim_options = {})
{
	std::vector<std::string> all = { QV_SIM };
	all.insert(all.end(), sim_options.begin(), sim_options.end());
	all.push_back("--");
	all.push_back(QVCTL);
	all.insert(all.end(), args.begin(), args.end());
	return run(all);
}

// What a terminal showed, and the run's exit status and standard output.
struct TerminalRun {
	int status = -1;
	std::string out;      // standard output, not on the terminal
	std::string terminal; // everything written to the terminal (standard error)
	bool typed = false;   // the keys were typed
};

// qvctl ARGS through the launcher in a session of its own whose terminal is
// a pty (standard input and standard error), standard output captured apart.
// Once ready(what the terminal showed so far) holds, keys are typed on the
// terminal, as a user would (Ctrl-C is "\x03").
TerminalRun qvctl_on_terminal(std::vector<std::string> args,
                              std::vector<std::string> sim_options = {},
                              const std::function<bool(const std::string &)> &ready = {},
                              const std::string &keys = {})
{
	std::vector<std::string> all = { QV_SIM };
	all.insert(all.end(), sim_options.begin(), sim_options.end());
	all.push_back("--");
	all.push_back(QVCTL);
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	TerminalRun t;
	int master = -1, slave = -1;
	if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
		ADD_FAILURE() << "openpty: " << strerror(errno);
		return t;
	}
	FILE *out = tmpfile();
	fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		setsid();
		ioctl(slave, TIOCSCTTY, 0);
		dup2(slave, 0);
		dup2(fileno(out), 1);
		dup2(slave, 2);
		close(slave);
		close(master);
		execv(argv[0], argv.data());
		_exit(126);
	}
	close(slave);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	char buf[4096];
	for (;;) {
		if (!t.typed && ready && ready(t.terminal)) {
			t.typed = write(master, keys.data(), keys.size()) == ssize_t(keys.size());
		}
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		pollfd p{ master, POLLIN, 0 };
		if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
			ADD_FAILURE() << "no end within 60 s; the terminal showed:\n" << t.terminal;
			kill(pid, SIGKILL);
			break;
		}
		const ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0) // EIO: every holder of the terminal has closed it
			break;
		t.terminal.append(buf, size_t(n));
	}
	close(master);
	int status = 0;
	waitpid(pid, &status, 0);
	t.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	t.out = read_all(fileno(out));
	fclose(out);
	return t;
}

// A shell script through the launcher: several qvctl runs against one module.
// $Q in the script is qvctl.
Result script(const std::string &body)
{
	return run({ QV_SIM, "/bin/sh", "-c", std::string("Q=") + QVCTL + "; " + body });
}

// qvctl without the launcher: no emulated device exists.
Result qvctl_without_device(std::vector<std::string> args)
{
	args.insert(args.begin(), QVCTL);
	return run(args);
}

// Splits at line feeds. "a\nb\n" gives two entries, as a final line feed opens no empty line; text
// without one still yields its last piece, because substr cuts the huge length npos - start at the
// end of the text.
std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> v;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		v.push_back(text.substr(start, nl - start));
		if (nl == std::string::npos)
			break;
		start = nl + 1;
	}
	return v;
}

// Every result object, success or failure, has the same members: "ok",
// "command", "result" (the library's code, or null), "details" (an object),
// and "error" exactly on failure. A success's result is 0.
void expect_result_shape(const JsonValue &v, const std::string &text)
{
	const JsonValue *ok = v.get("ok"), *command = v.get("command"), *result = v.get("result"),
	                *details = v.get("details");
	ASSERT_TRUE(ok && ok->type == JsonValue::Bool) << text;
	EXPECT_TRUE(command && command->type == JsonValue::String) << text;
	ASSERT_TRUE(result) << text;
	EXPECT_TRUE(result->type == JsonValue::Number || result->type == JsonValue::Null) << text;
	EXPECT_TRUE(details && details->type == JsonValue::Object) << text;
	EXPECT_EQ(v.get("error") != nullptr, !ok->boolean) << text;
	if (ok->boolean) {
		EXPECT_TRUE(result->type == JsonValue::Number && result->number == 0) << text;
	}
	EXPECT_EQ(v.object.size(), ok->boolean ? 4u : 5u) << text;
}

// The one line of JSON that stdout must be, a result object.
JsonValue json_of(const Result &r)
{
	auto l = lines(r.out);
	EXPECT_EQ(l.size(), 1u) << "stdout:\n" << r.out;
	std::string error;
	auto v = parse_json(r.out, &error);
	EXPECT_TRUE(v) << error << "\nstdout:\n" << r.out;
	if (v)
		expect_result_shape(*v, r.out);
	return v ? *v : JsonValue{};
}

// Looks up a dotted path and records a failure when no number is there. The NAN returned then
// equals nothing, so the caller's comparison fails as well instead of passing by chance.
double number(const JsonValue &v, const std::string &path)
{
	const JsonValue *p = v.at(path);
	EXPECT_TRUE(p && p->type == JsonValue::Number) << path;
	return p && p->type == JsonValue::Number ? p->number : NAN;
}

std::string string_at(const JsonValue &v, const std::string &path)
{
	const JsonValue *p = v.at(path);
	EXPECT_TRUE(p && p->type == JsonValue::String) << path;
	return p && p->type == JsonValue::String ? p->string : "";
}

// True only for a member "ok" that is the Bool true. A missing or mistyped one gives false and,
// unlike in number(), records no failure.
bool ok_of(const JsonValue &v)
{
	const JsonValue *p = v.get("ok");
	return p && p->type == JsonValue::Bool && p->boolean;
}

bool contains(const std::string &s, const std::string &needle)
{
	return s.find(needle) != std::string::npos;
}

// Repeatable filler from a linear congruential generator, so that a failing upload can be run
// again with the same bytes. The arithmetic wraps at 32 bits and bits 16 to 23 are taken, as the
// low bits repeat after short periods: seed 1 steps to 1103527590, and its first byte is 198.
std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	for (auto &b : v) {
		seed = seed * 1103515245u + 12345u;
		b = uint8_t(seed >> 16);
	}
	return v;
}

// ---- Reports

TEST(QvctlInfo, ReportsVersionConfigurationAndSelfTest)
{
	Result r = qvctl({ "info" });
	EXPECT_EQ(r.status, 0) << r.err;
	// 0x00010200 is 65536 + 512 = 66048.
	EXPECT_TRUE(contains(r.out, "version:  0x00010200 (66048)")) << r.out;
	EXPECT_TRUE(contains(r.out, "camera:   640 x 480, 30 fps, id 1")) << r.out;
	EXPECT_TRUE(contains(r.out, "selftest: passed (flash 0, i2c 0, sensor 0)")) << r.out;
}

TEST(QvctlInfo, JsonCarriesTheSameValues)
{
	Result r = qvctl({ "--json", "info" });
	EXPECT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(string_at(v, "command"), "info");
	EXPECT_EQ(number(v, "details.version"), qv::sim::kFirmwareVersion);
	EXPECT_EQ(string_at(v, "details.version_hex"), "0x00010200");
	EXPECT_EQ(number(v, "details.config.width"), 640);
	EXPECT_EQ(number(v, "details.config.height"), 480);
	EXPECT_EQ(number(v, "details.config.fps"), 30);
	EXPECT_EQ(number(v, "details.config.id"), 1);
	ASSERT_TRUE(v.at("details.selftest.passed"));
	EXPECT_TRUE(v.at("details.selftest.passed")->boolean);
}

TEST(QvctlOutput, LibraryLinesGoToStderrAndResultsStayOnStdout)
{
	Result r = qvctl({ "--json", "-v", "ping" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "libqv: open device successfully!")) << r.err;
	EXPECT_FALSE(contains(r.out, "open device")) << r.out;
	EXPECT_TRUE(ok_of(json_of(r)));
}

struct OutputCase {
	const char *name;
	std::vector<std::string> args;
	bool library_lines;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
	*os << c.name;
}

class QvctlOutputModes : public testing::TestWithParam<OutputCase>
{
};

// Off a terminal: the results alone, unless -v asks for the library's lines
// (also with --quiet), each line of them begun with "libqv: ".
TEST_P(QvctlOutputModes, ResultsAloneUnlessVerbose)
{
	Result r = qvctl(GetParam().args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("ping: answered in ", 0), 0u) << r.out;
	if (!GetParam().library_lines) {
		EXPECT_EQ(r.err, "");
		return;
	}
	EXPECT_TRUE(contains(r.err, "libqv: open device successfully!\n")) << r.err;
	for (const auto &line : lines(r.err))
		EXPECT_EQ(line.rfind("libqv: ", 0), 0u) << line << "\nin:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options, QvctlOutputModes,
    testing::Values(OutputCase{ "default", { "ping" }, false },
                    OutputCase{ "verbose", { "-v", "ping" }, true },
                    OutputCase{ "verbose_and_quiet", { "ping", "--quiet", "--verbose" }, true }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QvctlOutput, QuietDropsTheLibraryLines)
{
	Result r = qvctl({ "--quiet", "info" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(contains(r.out, "selftest: passed")) << r.out;
}

TEST(QvctlPing, AnswersWithItsRoundTripTime)
{
	Result r = qvctl({ "ping", "--json", "--quiet" });
	EXPECT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_GE(number(v, "details.milliseconds"), 0);
}

TEST(QvctlSelftest, PassesOnTheStandIn)
{
	Result r = qvctl({ "selftest", "--json", "--quiet" });
	EXPECT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(number(v, "details.selftest.sensor"), 0);
}

// ---- Configuration

TEST(QvctlConfig, GetGivesTheModulesConfiguration)
{
	Result r = qvctl({ "config", "get", "--quiet" });
	EXPECT_EQ(r.status, 0) << r.err;
	// Compared whole, which pins the order of the fields and the final line feed as well.
	EXPECT_EQ(r.out, "width: 640\nheight: 480\nfps: 30\nid: 1\n");
}

TEST(QvctlConfig, SetChangesWhatGetReadsAndKeepsTheRest)
{
	Result r = script("$Q --quiet --json config set --width 320 --height 240 --id 7 && "
	                  "$Q --quiet --json config get");
	ASSERT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 2u) << r.out;
	for (const auto &line : l) {
		auto v = parse_json(line);
		ASSERT_TRUE(v) << line;
		expect_result_shape(*v, line);
		EXPECT_TRUE(ok_of(*v));
		EXPECT_EQ(number(*v, "details.config.width"), 320);
		EXPECT_EQ(number(*v, "details.config.height"), 240);
		EXPECT_EQ(number(*v, "details.config.fps"), 30);
		EXPECT_EQ(number(*v, "details.config.id"), 7);
	}
}

TEST(QvctlConfig, SetOfAValueTheModuleRefusesFailsAndReportsWhatItHas)
{
	// Within qvctl's range, above the stand-in's largest rate.
	Result r = qvctl({ "--json", "--quiet", "config", "set", "--fps", "5000" });
	EXPECT_EQ(r.status, 1);
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	EXPECT_TRUE(contains(string_at(v, "error"), "did not take")) << r.out;
	EXPECT_EQ(number(v, "result"), 0); // the library's calls succeeded
	EXPECT_EQ(number(v, "details.requested.fps"), 5000);
	EXPECT_EQ(number(v, "details.config.fps"), 30);
	EXPECT_TRUE(contains(r.err, "qvctl: config set: the module did not take")) << r.err;
}

TEST(QvctlConfig, SetWithoutValuesIsAUsageError)
{
	Result r = qvctl({ "--json", "config", "set" });
	EXPECT_EQ(r.status, 2);
	EXPECT_FALSE(ok_of(json_of(r)));
}

// ---- Camera, video, stream

TEST(QvctlCamera, StopStartAndVideoStartSucceed)
{
	// Video start comes last: the stream then runs on after qvctl exits.
	Result r = script("$Q --quiet --json camera stop && $Q --quiet --json camera start && "
	                  "$Q --quiet --json video start");
	EXPECT_EQ(r.status, 0) << r.err;
	auto l = lines(r.out);
	ASSERT_EQ(l.size(), 3u) << r.out;
	const char *commands[] = { "camera stop", "camera start", "video start" };
	for (size_t i = 0; i < 3; i++) {
		auto v = parse_json(l[i]);
		ASSERT_TRUE(v) << l[i];
		expect_result_shape(*v, l[i]);
		EXPECT_TRUE(ok_of(*v));
		EXPECT_EQ(string_at(*v, "command"), commands[i]);
	}
}

// The number of video frames the stand-in sent while qvctl ARGS ran through
// the launcher (qv-sim --stats), -1 when qv-sim wrote no count.
long long sent_video_frames(Result &r, std::vector<std::string> args)
{
	TempDir dir;
	const std::string file = dir.file("stats");
	r = qvctl(std::move(args), { "--stats=" + file });
	std::ifstream in(file);
	std::string name;
	long long count;
	while (in >> name >> count)
		if (name == "video_frames")
			return count;
	return -1;
}

// The stand-in sends at its own pace, whatever the machine's load: qvctl's
// count is checked against what was sent, not against the time it took. The
// stand-in goes on sending until the camera stop reaches it, so it may have
// sent more than qvctl counted, never fewer.
TEST(QvctlStream, CountsTheRequestedFramesAndTheirSize)
{
	Result r;
	const long long sent =
	    sent_video_frames(r, { "stream", "--frames", "6", "--json", "--quiet" });
	EXPECT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(number(v, "details.frames"), 6);
	EXPECT_GE(sent, 6);
	EXPECT_EQ(number(v, "details.width"), 640);
	EXPECT_EQ(number(v, "details.height"), 480);
	EXPECT_EQ(number(v, "details.stride"), 1280);
	EXPECT_EQ(number(v, "details.frame_bytes"), 614400);
	// The rate itself is the machine's; the MB/s must agree with it.
	EXPECT_GT(number(v, "details.fps"), 0);
	EXPECT_NEAR(number(v, "details.mb_per_s"), number(v, "details.fps") * 0.6144,
	            0.05 * number(v, "details.mb_per_s"));
}

TEST(QvctlStream, RunsForTheGivenSecondsWithTextReport)
{
	Result r;
	const long long sent = sent_video_frames(r, { "--quiet", "stream", "--seconds", "0.5" });
	EXPECT_EQ(r.status, 0) << r.err;
	long long frames = -1;
	ASSERT_EQ(sscanf(r.out.c_str(), "frames: %lld in", &frames), 1) << r.out;
	EXPECT_GE(frames, 1);
	EXPECT_LE(frames, sent);
	EXPECT_TRUE(contains(r.out, "frame size: 640 x 480, stride 1280, 614400 bytes")) << r.out;
	EXPECT_TRUE(contains(r.out, "frames/s")) << r.out;
}

TEST(QvctlStream, TooFewFramesFailWithTheirCountUnderDetails)
{
	// At the stand-in's 30 frames/s, 100 frames do not arrive in 0.1 s.
	Result r = qvctl({ "--json", "--quiet", "stream", "--frames", "100", "--seconds", "0.1" });
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	EXPECT_EQ(number(v, "result"), 0); // the library's calls succeeded
	EXPECT_LT(number(v, "details.frames"), 100);
}

// The frame count of the latest live line on the terminal, -1 before one.
long live_line_frames(const std::string &terminal)
{
	const size_t at = terminal.rfind("stream: ");
	return at == std::string::npos ? -1 : strtol(terminal.c_str() + at + 8, nullptr, 10);
}

size_t count_of(const std::string &s, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
		n++;
	return n;
}

// Ctrl-C on the terminal reaches qv-sim and qvctl alike (one foreground
// process group), and qv-sim forwards it once more: qvctl still stops only
// the stream, turns the camera off and reports.
TEST(QvctlStream, OnATerminalShowsALiveLineAndReportsAfterCtrlC)
{
	long frames_shown = -1;
	TerminalRun t = qvctl_on_terminal(
	    { "stream", "--seconds", "60" }, {},
	    [&](const std::string &shown) {
		    frames_shown = live_line_frames(shown);
		    return count_of(shown, "(Ctrl-C stops)") >= 2 && frames_shown >= 1;
	    },
	    "\x03");
	ASSERT_TRUE(t.typed) << t.terminal;
	EXPECT_EQ(t.status, 0) << t.terminal;
	long frames = -1;
	ASSERT_EQ(sscanf(t.out.c_str(), "frames: %ld in", &frames), 1) << t.out;
	EXPECT_GE(frames, frames_shown);
	EXPECT_TRUE(contains(t.out, "stopped by: SIGINT\n")) << t.out;
	// The live line is erased once the stream ends, and no library line shows.
	const size_t last_live = t.terminal.rfind("(Ctrl-C stops)");
	EXPECT_NE(t.terminal.find("\r\033[K", last_live), std::string::npos) << t.terminal;
	EXPECT_FALSE(contains(t.terminal, "libqv")) << t.terminal;
}

// ---- Frame as PNG

// BT.601 limited range, in floating point, as a reference independent of
// qvctl's integer conversion.
void reference_rgb(int y, int u, int v, int rgb[3])
{
	// Y runs from 16 to 235 and is stretched to 0 to 255: 235 gives 1.164383 * 219 = 255.0. U and
	// V are centred on 128, so at 128 they add nothing and the pixel is grey.
	const double c = 1.164383 * (y - 16);
	const double r = c + 1.596027 * (v - 128);
	const double g = c - 0.391762 * (u - 128) - 0.812968 * (v - 128);
	const double b = c + 2.017232 * (u - 128);
	const double ch[3] = { r, g, b };
	for (int i = 0; i < 3; i++)
		rgb[i] = int(std::lround(std::fmin(255.0, std::fmax(0.0, ch[i]))));
}

// Decodes the PNG and compares it, pixel by pixel, with the stand-in's test
// pattern of width x height converted to RGB.
void expect_png_shows_the_pattern(const std::string &path, int width, int height)
{
	png_image png;
	memset(&png, 0, sizeof(png));
	png.version = PNG_IMAGE_VERSION;
	ASSERT_TRUE(png_image_begin_read_from_file(&png, path.c_str())) << png.message;
	// Read before png.format is overwritten: from then on the field holds the wanted output, no
	// longer what the file stores.
	EXPECT_TRUE(png.format & PNG_FORMAT_FLAG_COLOR);
	png.format = PNG_FORMAT_RGB;
	ASSERT_EQ(int(png.width), width);
	ASSERT_EQ(int(png.height), height);
	std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
	// A row stride of 0 means tightly packed rows, which the index (y * width + x) * 3 below
	// relies on.
	ASSERT_TRUE(png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) << png.message;
	png_image_free(&png);

	const std::vector<uint8_t> yuyv = qv::sim::test_pattern(width, height);
	ASSERT_EQ(yuyv.size(), size_t(2 * width * height));
	int worst = 0, bad = 0;
	for (int y = 0; y < height; y++) {
		const uint8_t *row = yuyv.data() + size_t(2 * width) * y;
		for (int x = 0; x < width; x++) {
			// Two pixels share the four bytes Y U Y V, so pixels 4 and 5 both start at byte 8. In
			// a row of odd width the last pixel has only Y and U: at width 33, pixel 32 starts at
			// 64, its V would be byte 67 of a 66-byte row, and the neutral 128 is used instead.
			const int pair = 4 * (x / 2);
			const int u = row[pair + 1];
			const int v = pair + 3 < 2 * width ? row[pair + 3] : 128;
			int want[3];
			reference_rgb(row[2 * x], u, v, want);
			for (int c = 0; c < 3; c++) {
				int d =
				    std::abs(int(rgb[(size_t(y) * width + x) * 3 + c]) - want[c]);
				// The loop gathers the worst error rather than expecting per channel, which could
				// print 921600 failures for one wrong coefficient at 640 x 480.
				worst = std::max(worst, d);
				bad += d > 2;
			}
		}
	}
	EXPECT_LE(worst, 2) << bad << " channel values differ by more than 2";
}

TEST(QvctlFrame, WritesAPngOfTheModulesTestPattern)
{
	TempDir dir;
	const std::string png = dir.file("frame.png");
	Result r = qvctl({ "frame", "--out", png, "--json", "--quiet" });
	ASSERT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(string_at(v, "details.format"), "yuyv422");
	EXPECT_EQ(number(v, "details.stride"), 1280);
	EXPECT_EQ(number(v, "details.size"), 614400);
	EXPECT_EQ(string_at(v, "details.file"), png);
	expect_png_shows_the_pattern(png, 640, 480);
}

TEST(QvctlFrame, OddWidthEndsWithTheHalfPairAndStillMatches)
{
	TempDir dir;
	const std::string png = dir.file("odd.png");
	// The output of config set goes to /dev/null so that only the frame report is on stdout. 33
	// pixels of two bytes make a stride of 66, and 7 rows make 462 bytes.
	Result r = script("$Q --quiet config set --width 33 --height 7 >/dev/null && "
	                  "$Q --quiet frame -o " +
	                  png);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(contains(r.out, "frame: 33 x 7, stride 66, 462 bytes, yuyv422")) << r.out;
	expect_png_shows_the_pattern(png, 33, 7);
}

TEST(QvctlFrame, WithoutOutIsAUsageError)
{
	Result r = qvctl({ "--json", "frame" });
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(contains(string_at(json_of(r), "error"), "--out")) << r.out;
}

TEST(QvctlFrame, UnwritableOutputFails)
{
	// A directory that does not exist makes the write fail even for root, which a file without
	// write permission would not.
	Result r = qvctl({ "--json", "--quiet", "frame", "--out", "/nonexistent-dir/f.png" });
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(contains(string_at(json_of(r), "error"), "/nonexistent-dir/f.png")) << r.out;
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &directory)
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(directory))
		names.push_back(entry.path().filename());
	std::sort(names.begin(), names.end());
	return names;
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

struct stat stat_of(const std::string &path)
{
	struct stat st = {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
	return st;
}

TEST(QvctlFrameOut, ReplacesAnExistingFileWholeAndKeepsItsMode)
{
	TempDir dir;
	const std::string png = dir.write("frame.png", { 'o', 'l', 'd' });
	ASSERT_EQ(chmod(png.c_str(), 0640), 0);
	const ino_t old_inode = stat_of(png).st_ino;
	Result r = qvctl({ "--quiet", "frame", "--out", png });
	ASSERT_EQ(r.status, 0) << r.err;
	expect_png_shows_the_pattern(png, 640, 480);
	const struct stat st = stat_of(png);
	// A new file took the old one's name: nothing was written into the old.
	EXPECT_NE(st.st_ino, old_inode);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{ "frame.png" });
}

TEST(QvctlFrameOut, NewFileGetsTheModeTheUmaskLeaves)
{
	TempDir dir;
	const std::string png = dir.file("new.png");
	Result r = script("umask 027 && $Q --quiet frame --out " + png);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(stat_of(png).st_mode & 07777, 0640u);
	EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{ "new.png" });
}

// The PNG (18 KiB) outgrows a file size limit of 8 KiB (ulimit -f counts
// 512-byte blocks), so the write into the temporary file fails part-way.
TEST(QvctlFrameOut, FailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile)
{
	TempDir dir;
	const std::string png = dir.write("frame.png", { 'o', 'l', 'd' });
	Result r = script("trap '' XFSZ && ulimit -f 16 && $Q --quiet --json frame --out " + png);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(
	    contains(string_at(json_of(r), "error"), "cannot write " + png + ": File too large"))
	    << r.out;
	EXPECT_EQ(file_text(png), "old");
	EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{ "frame.png" });
}

// What the user may not write: a directory where no temporary file can be
// made, and a read-only file, which qvctl does not replace where fopen would
// not have written it.
TEST(QvctlFrameOut, WhatTheUserMayNotWriteStaysAsItWas)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes whatever the permissions";
	struct Case {
		const char *name;
		mode_t directory_mode, file_mode;
		const char *error; // after "cannot write FILE: "
	};
	for (const Case &c :
	     { Case{ "read-only directory", 0500, 0600, "cannot create a temporary file in " },
	       Case{ "read-only file", 0700, 0400, "Permission denied" } }) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		const std::string png = dir.write("frame.png", { 'o', 'l', 'd' });
		ASSERT_EQ(chmod(png.c_str(), c.file_mode), 0);
		ASSERT_EQ(chmod(dir.path().c_str(), c.directory_mode), 0);
		Result r = qvctl({ "--quiet", "--json", "frame", "--out", png });
		chmod(dir.path().c_str(), 0700);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_TRUE(contains(string_at(json_of(r), "error"),
		                     "cannot write " + png + ": " + c.error))
		    << r.out;
		EXPECT_EQ(file_text(png), "old");
		EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{ "frame.png" });
	}
}

// A device is written in place; when that fails, the node stays.
TEST(QvctlFrameOut, DeviceNodeIsWrittenInPlaceAndNeverRemoved)
{
	struct stat before = {};
	if (stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode))
		GTEST_SKIP() << "no /dev/full device on this machine";
	Result r = qvctl({ "--quiet", "--json", "frame", "--out", "/dev/full" });
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_TRUE(contains(string_at(json_of(r), "error"),
	                     "cannot write /dev/full: No space left on device"))
	    << r.out;
	const struct stat after = stat_of("/dev/full");
	EXPECT_TRUE(S_ISCHR(after.st_mode));
	EXPECT_EQ(after.st_rdev, before.st_rdev);
	// Where qvctl removed the node, the machine gets it back.
	if (!S_ISCHR(after.st_mode) && mknod("/dev/full", before.st_mode, before.st_rdev) == 0)
		chmod("/dev/full", before.st_mode & 07777);
}

// The test holds the FIFO's reading end with room for the whole PNG (18 KiB)
// in the pipe's buffer, so qvctl writes it all and closes before the test
// reads.
TEST(QvctlFrameOut, FifoIsWrittenInPlaceAndStays)
{
	TempDir dir;
	const std::string fifo = dir.file("fifo");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0) << strerror(errno);
	ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 256 * 1024), 256 * 1024) << strerror(errno);
	Result r = qvctl({ "--quiet", "frame", "--out", fifo });
	std::string png;
	char buf[65536];
	ssize_t n;
	while ((n = read(reader, buf, sizeof(buf))) > 0)
		png.append(buf, size_t(n));
	close(reader);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
	const std::string copy = dir.file("copy.png");
	std::ofstream(copy, std::ios::binary) << png;
	expect_png_shows_the_pattern(copy, 640, 480);
}

// A link may name anything (/dev/stdout names the descriptor): it is written
// through and stays a link.
TEST(QvctlFrameOut, SymbolicLinkIsWrittenThroughAndStaysALink)
{
	TempDir dir;
	const std::string target = dir.write("target.png", { 'o', 'l', 'd' });
	const std::string link = dir.file("link.png");
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << strerror(errno);
	Result r = qvctl({ "--quiet", "frame", "--out", link });
	ASSERT_EQ(r.status, 0) << r.err;
	struct stat st = {};
	ASSERT_EQ(lstat(link.c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	expect_png_shows_the_pattern(target, 640, 480);
	EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{ "link.png", "target.png" }));
}

// ---- Uploads

class QvctlUpload : public testing::TestWithParam<const char *>
{
};

TEST_P(QvctlUpload, ShowsProgressThenTheModulesVerdict)
{
	TempDir dir;
	// Three chunks, the last one short and not a whole number of words.
	const size_t size = 2 * SPP_MAX_DATA + 3;
	const std::string file = dir.write("image.bin", bytes(size, 7));
	Result r = qvctl({ "upload", GetParam(), file, "--progress", "--quiet", "--json" });
	ASSERT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(number(v, "details.verdict"), 0);
	EXPECT_EQ(number(v, "details.bytes"), double(size));
	const std::string total = " / " + std::to_string(size) + " bytes";
	const std::string kind = GetParam();
	auto l = lines(r.err);
	ASSERT_EQ(l.size(), 4u) << r.err;
	EXPECT_EQ(l[0].rfind(kind + ": 0" + total + " (0.0%)", 0), 0u) << l[0];
	EXPECT_EQ(l[1].rfind(kind + ": " + std::to_string(SPP_MAX_DATA) + total, 0), 0u) << l[1];
	EXPECT_EQ(l[2].rfind(kind + ": " + std::to_string(2 * SPP_MAX_DATA) + total, 0), 0u)
	    << l[2];
	EXPECT_EQ(l[3].rfind(kind + ": " + std::to_string(size) + total + " (100.0%)", 0), 0u)
	    << l[3];
	EXPECT_TRUE(contains(l[3], "MB/s")) << l[3];
}

INSTANTIATE_TEST_SUITE_P(Kinds, QvctlUpload, testing::Values("model", "model2", "firmware"),
                         [](const auto &info) { return std::string(info.param); });

TEST(QvctlUploadFile, MissingFileFailsBeforeConnecting)
{
	// Run without a device: had qvctl tried to connect first, the error would be about the
	// connection, not the file.
	Result r = qvctl_without_device({ "--json", "upload", "firmware", "/nonexistent/fw.bin" });
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(contains(string_at(json_of(r), "error"), "cannot read /nonexistent/fw.bin"));
}

TEST(QvctlUploadFile, EmptyFileGoesAheadWithAWarningAlsoWhenQuiet)
{
	TempDir dir;
	const std::string file = dir.write("empty.bin", {});
	Result r = qvctl({ "--json", "--quiet", "upload", "model", file });
	EXPECT_EQ(r.status, 0) << r.err; // the stand-in takes an empty image
	JsonValue v = json_of(r);
	EXPECT_EQ(number(v, "details.bytes"), 0);
	EXPECT_EQ(number(v, "details.verdict"), 0);
	EXPECT_EQ(r.err, "qvctl: warning: " + file + " is empty\n");
}

TEST(QvctlUploadFile, UnknownKindIsAUsageError)
{
	// /dev/null can be read, so the kind is all that is wrong here.
	Result r = qvctl_without_device({ "--json", "upload", "bootloader", "/dev/null" });
	EXPECT_EQ(r.status, 2);
	EXPECT_FALSE(ok_of(json_of(r)));
}

// ---- Entry files

class QvctlEntries : public testing::TestWithParam<const char *>
{
};

TEST_P(QvctlEntries, FileOfSixteenByteEntriesIsSent)
{
	TempDir dir;
	const std::string file = dir.write("entries.bin", bytes(3 * QV_ENTRY_SIZE, 3));
	Result r = qvctl({ GetParam(), file, "--json", "--quiet" });
	EXPECT_EQ(r.status, 0) << r.err;
	JsonValue v = json_of(r);
	EXPECT_TRUE(ok_of(v));
	EXPECT_EQ(number(v, "details.entries"), 3);
}

TEST_P(QvctlEntries, FileWhoseSizeIsNoMultipleOfSixteenIsRefused)
{
	TempDir dir;
	// One byte more than a single entry. The error must name the size although no device is there,
	// so the check has to come before connecting.
	const std::string file = dir.write("entries.bin", bytes(17, 3));
	Result r = qvctl_without_device({ GetParam(), file, "--json" });
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(contains(string_at(json_of(r), "error"), "has 17 bytes, not a multiple of 16"))
	    << r.out;
}

// A file that no entry call can take. In message, CALL stands for the
// command's library call.
struct BadEntryFile {
	const char *name;
	std::string (*make)(const TempDir &dir); // gives the file's path
	std::string message;
};

const BadEntryFile kBadEntryFiles[] = {
	{ "endless device", [](const TempDir &) { return std::string("/dev/zero"); },
	  "/dev/zero is not a regular file (it is a character device)" },
	{ "FIFO without a writer",
	  [](const TempDir &dir) {
	          const std::string path = dir.file("fifo");
	          EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
	          return path;
	  },
	  "fifo is not a regular file (it is a FIFO)" },
	{ "directory",
	  [](const TempDir &dir) {
	          const std::string path = dir.file("dir");
	          EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << strerror(errno);
	          return path;
	  },
	  "dir is not a regular file (it is a directory)" },
	// Sparse: 2 GiB of entries, one more than an int count of them can hold
	// in bytes.
	{ "one entry more than an int count takes",
	  [](const TempDir &dir) {
	          const std::string path = dir.write("big.bin", {});
	          EXPECT_EQ(truncate(path.c_str(), 2147483648), 0) << strerror(errno);
	          return path;
	  },
	  "big.bin is 2147483648 bytes, more than the 2147483632 bytes (134217727 entries) CALL "
	  "can take" },
};

std::string library_call_of(const std::string &command)
{
	return command == "blob-parms" ? "qv_set_blob_parms"
	       : command == "mean-std" ? "qv_set_blob_mean_std"
	                               : "qv_send_first_box_image";
}

// Refused with the reason before a byte is read: qvctl stays small and never
// gets as far as connecting.
TEST_P(QvctlEntries, FileThatCannotBeSentIsRefusedBeforeItIsRead)
{
	for (const BadEntryFile &bad : kBadEntryFiles) {
		SCOPED_TRACE(bad.name);
		TempDir dir;
		const std::string file = bad.make(dir);
		std::string message = bad.message;
		if (size_t call = message.find("CALL"); call != std::string::npos)
			message.replace(call, 4, library_call_of(GetParam()));
		Result r = qvctl_without_device({ GetParam(), file, "--json" });
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_TRUE(contains(string_at(json_of(r), "error"), message)) << r.out;
		EXPECT_TRUE(contains(r.err, message)) << r.err;
		EXPECT_LT(r.peak_rss_kb, 64 * 1024);
	}
}

INSTANTIATE_TEST_SUITE_P(Commands, QvctlEntries, testing::Values("blob-parms", "mean-std", "boxes"),
                         [](const auto &info) {
	                         // GoogleTest allows only letters, digits and underscores in test
	                         // names, so "blob-parms" becomes "blobparms".
	                         std::string s = info.param;
	                         s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
	                         return s;
                         });

// ---- Failures

struct Case {
	const char *name;
	std::vector<std::string> args;
	std::string says{}; // in the error message, when given
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class QvctlWithoutDevice : public testing::TestWithParam<Case>
{
};

TEST_P(QvctlWithoutDevice, FailsWithTheLibrarysResultInJson)
{
	TempDir dir;
	std::vector<std::string> args = GetParam().args;
	for (auto &a : args)
		if (a == "FILE")
			a = dir.write("input.bin", bytes(32, 1));
		else if (a == "OUT")
			a = dir.file("out.png");
	args.insert(args.begin(), "--json");
	Result r = qvctl_without_device(args);
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	EXPECT_TRUE(contains(string_at(v, "error"), "cannot connect to the module")) << r.out;
	EXPECT_EQ(number(v, "result"), -1);
	// The message on standard error names the result as the library does.
	EXPECT_TRUE(contains(r.err, std::string(": ") + qv_strerror(-1) + " (result -1)")) << r.err;
	EXPECT_EQ(string_at(v, "details.cause"), "no_device") << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, QvctlWithoutDevice,
    testing::Values(
        Case{ "info", { "info" } }, Case{ "ping", { "ping" } },
        Case{ "config_get", { "config", "get" } },
        Case{ "config_set", { "config", "set", "--fps", "5" } },
        // The limits of each value are taken.
        Case{ "config_set_lowest",
              { "config", "set", "--width", "1", "--height", "1", "--fps", "1", "--id",
                "-2147483648" } },
        Case{ "config_set_highest",
              { "config", "set", "--width", "65535", "--height", "65535", "--fps", "2147483647",
                "--id", "2147483647" } },
        Case{ "selftest", { "selftest" } }, Case{ "camera_start", { "camera", "start" } },
        Case{ "camera_stop", { "camera", "stop" } }, Case{ "video_start", { "video", "start" } },
        Case{ "stream", { "stream" } }, Case{ "frame", { "frame", "--out", "OUT" } },
        Case{ "upload", { "upload", "model", "FILE" } },
        Case{ "blob_parms", { "blob-parms", "FILE" } }, Case{ "mean_std", { "mean-std", "FILE" } },
        Case{ "boxes", { "boxes", "FILE" } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QvctlSilentModule, RequestTimesOutAndFailsWithJson)
{
	// Nothing serves the device: the request waits out the library's time-out.
	Result r = qvctl({ "--json", "--quiet", "ping" }, { "--peer=none" });
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	// The device opens this time, so the error is the missing answer rather than a failed
	// connection.
	EXPECT_EQ(string_at(v, "error"), "no answer to ping");
	EXPECT_EQ(number(v, "result"), -1);
}

// --timeout bounds each request's wait: nothing answers the ping.
TEST(QvctlTimeout, BoundsTheWaitForAnAnswer)
{
	Result r = qvctl({ "--json", "--quiet", "--timeout", "0.5", "ping" }, { "--peer=none" });
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_EQ(string_at(v, "error"), "no answer to ping");
	EXPECT_EQ(number(v, "result"), -1);
	EXPECT_TRUE(contains(r.err, "qvctl: ping: no answer to ping: ")) << r.err;
}

// ... and an upload's wait for the verdict, which otherwise has no limit: the
// stand-in takes the announcement and the file, and leaves the closing
// request unanswered. The limit holds for the announcement's answer too, so
// it leaves that room on a loaded machine.
TEST(QvctlTimeout, BoundsTheWaitForTheUploadsVerdict)
{
	TempDir dir;
	const std::string file = dir.write("fw.bin", bytes(1000, 5));
	Result r = qvctl(
	    { "upload", "firmware", file, "--timeout", "2", "--progress", "--json", "--quiet" },
	    { "--drop-answer=" + std::to_string(QV_MSG_UPDATE_FIRMWARE) + ":" +
	      std::to_string(QV_UPLOAD_ARG_END) });
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_EQ(string_at(v, "error"), "the module did not answer in time");
	EXPECT_EQ(number(v, "result"), -1);
	EXPECT_EQ(number(v, "details.bytes"), 1000);
	// The whole file went out: the wait that ended was the verdict's.
	EXPECT_TRUE(contains(r.err, "firmware: 1000 / 1000 bytes (100.0%)")) << r.err;
	EXPECT_TRUE(contains(r.err, "qvctl: upload firmware: the module did not answer in time"))
	    << r.err;
}

struct SpinnerCase {
	const char *name;
	bool terminal;
	std::vector<std::string> options;
	bool shown;
};

void PrintTo(const SpinnerCase &c, std::ostream *os)
{
	*os << c.name;
}

class QvctlSpinner : public testing::TestWithParam<SpinnerCase>
{
};

// Nothing answers the ping, which waits out its 4 s limit: past 2 s a
// terminal shows what qvctl waits for, erased before the failure is said.
TEST_P(QvctlSpinner, SaysWhatItWaitsForOnATerminalOnly)
{
	std::vector<std::string> args = GetParam().options;
	args.insert(args.end(), { "--timeout", "4", "ping" });
	std::string shown;
	int status;
	if (GetParam().terminal) {
		TerminalRun t = qvctl_on_terminal(args, { "--peer=none" });
		shown = t.terminal;
		status = t.status;
	} else {
		Result r = qvctl(args, { "--peer=none" });
		shown = r.err;
		status = r.status;
	}
	EXPECT_EQ(status, 1) << shown;
	const size_t failure = shown.find("qvctl: ping: no answer to ping");
	EXPECT_NE(failure, std::string::npos) << shown;
	const size_t spinner = shown.rfind("waiting for the module's answer to ping");
	if (!GetParam().shown) {
		EXPECT_EQ(spinner, std::string::npos) << shown;
		return;
	}
	ASSERT_NE(spinner, std::string::npos) << shown;
	EXPECT_LT(shown.find("\r\033[K", spinner), failure) << shown;
}

INSTANTIATE_TEST_SUITE_P(Outputs, QvctlSpinner,
                         testing::Values(SpinnerCase{ "terminal", true, {}, true },
                                         SpinnerCase{
                                             "terminal_quiet", true, { "--quiet" }, false },
                                         SpinnerCase{ "terminal_json", true, { "--json" }, false },
                                         SpinnerCase{ "no_terminal", false, {}, false }),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Connection faults: the cause and one hint of what to do

struct FaultCase {
	const char *cause;
	const char *hint; // a part of the hint
	std::function<Result(const TempDir &)> run;
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
	*os << c.cause;
}

class QvctlConnectFault : public testing::TestWithParam<FaultCase>
{
};

void expect_fault(const Result &r, const std::string &cause, const std::string &hint)
{
	EXPECT_EQ(r.status, 1) << r.err;
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	EXPECT_TRUE(contains(string_at(v, "error"), "cannot connect to the module")) << r.out;
	EXPECT_EQ(number(v, "result"), -1);
	EXPECT_EQ(string_at(v, "details.cause"), cause) << r.out;
	EXPECT_TRUE(contains(string_at(v, "details.hint"), hint)) << r.out;
	EXPECT_TRUE(contains(r.err, "\nqvctl: hint: " + string_at(v, "details.hint") + "\n"))
	    << r.err;
}

TEST_P(QvctlConnectFault, NamesTheCauseWithAHint)
{
	TempDir dir;
	expect_fault(GetParam().run(dir), GetParam().cause, GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, QvctlConnectFault,
    testing::Values(FaultCase{ "no_device", "qv-sim",
                               [](const TempDir &) {
	                               return qvctl_without_device({ "--json", "ping" });
                               } },
                    // usbfs bound to the interface: another program has claimed it.
                    FaultCase{ "busy", "other program",
                               [](const TempDir &) {
	                               return qvctl({ "--json", "ping" }, { "--driver=usbfs" });
                               } },
                    // qv-sim's environment, but its preload library cannot be loaded.
                    FaultCase{ "no_preload", "umockdev",
                               [](const TempDir &dir) {
	                               return run({ QVCTL, "--json", "ping" },
	                                          { { "UMOCKDEV_DIR", dir.file("") },
	                                            { "LD_PRELOAD",
	                                              dir.file("libumockdev-preload.so.0") } });
                               } }),
    [](const auto &info) { return std::string(info.param.cause); });

// An unprivileged user against a device node it may not open, under the
// launcher. The testbed's root is opened to everyone (there the user's udev
// monitor makes its socket) and so is the device's ioctl socket (umockdev's
// preload library connects to it also when the open fails); the node itself
// stays root's alone.
TEST(QvctlConnectFaultPermission, NamesTheUdevRule)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run qvctl as another user";
	if (access("/usr/bin/setpriv", X_OK) != 0)
		GTEST_SKIP() << "no setpriv";
	const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
	Result r =
	    run({ QV_SIM, "/bin/sh", "-c",
	          "chmod 1777 \"$UMOCKDEV_DIR\" &&"
	          " find \"$UMOCKDEV_DIR/ioctl\" -type s -exec chmod 666 {} + &&"
	          " find \"$UMOCKDEV_DIR/dev\" -type p -exec chmod 600 {} + || exit 70; " +
	              as_nobody + "test -r \"$UMOCKDEV_DIR/sys/bus/usb/devices\" || exit 71; " +
	              as_nobody + QVCTL + " --version >/dev/null 2>&1 || exit 72; exec " +
	              as_nobody + QVCTL + " --json ping" });
	if (r.status == 71)
		GTEST_SKIP() << "uid 65534 cannot reach the testbed (under TMPDIR)";
	if (r.status == 72)
		GTEST_SKIP() << "uid 65534 cannot run qvctl from the build tree";
	ASSERT_NE(r.status, 70) << "cannot set the testbed's modes: " << r.err;
	expect_fault(r, "no_permission", "udev rule");
	EXPECT_TRUE(contains(r.err, "plugdev")) << r.err;
}

class QvctlUsage : public testing::TestWithParam<Case>
{
};

TEST_P(QvctlUsage, ExitsWithTwoAndAJsonError)
{
	std::vector<std::string> args = GetParam().args;
	args.insert(args.begin(), "--json");
	Result r = qvctl_without_device(args);
	EXPECT_EQ(r.status, 2) << r.err;
	JsonValue v = json_of(r);
	EXPECT_FALSE(ok_of(v));
	EXPECT_FALSE(string_at(v, "error").empty());
	EXPECT_TRUE(contains(string_at(v, "error"), GetParam().says)) << r.out;
	ASSERT_TRUE(v.get("result"));
	EXPECT_EQ(v.get("result")->type, JsonValue::Null); // no library call was made
	EXPECT_TRUE(contains(r.err, "qvctl: ")) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QvctlUsage,
    testing::Values(
        Case{ "no_command", {} }, Case{ "unknown_command", { "frobnicate" } },
        Case{ "unknown_option", { "ping", "--frobnicate" } },
        Case{ "option_of_another_command", { "ping", "--width", "3" } },
        Case{ "bad_number", { "config", "set", "--width", "wide" } },
        Case{ "missing_value", { "stream", "--frames" } },
        Case{ "zero_frames", { "stream", "--frames", "0" } },
        Case{ "camera_without_action", { "camera" } },
        Case{ "config_unknown_action", { "config", "reset" } },
        Case{ "upload_without_file", { "upload", "model" }, "expected `qvctl upload" },
        // Each command takes its own number of words, no more.
        Case{ "info_extra", { "info", "x" }, "unexpected argument 'x'" },
        Case{ "ping_extra", { "ping", "extra", "junk" }, "unexpected argument 'extra'" },
        Case{ "selftest_extra", { "selftest", "x" }, "unexpected argument 'x'" },
        Case{ "config_get_extra", { "config", "get", "x" }, "unexpected argument 'x'" },
        Case{
            "config_set_extra", { "config", "set", "--fps", "5", "x" }, "unexpected argument 'x'" },
        Case{ "camera_start_extra", { "camera", "start", "x" }, "unexpected argument 'x'" },
        Case{ "video_start_extra", { "video", "start", "x" }, "unexpected argument 'x'" },
        Case{ "stream_extra", { "stream", "x" }, "unexpected argument 'x'" },
        Case{ "frame_extra", { "frame", "--out", "f.png", "x" }, "unexpected argument 'x'" },
        Case{ "upload_extra", { "upload", "model", "f.bin", "x" }, "unexpected argument 'x'" },
        Case{ "entries_extra", { "boxes", "f.bin", "x" }, "unexpected argument 'x'" },
        Case{ "help_extra", { "help", "ping", "x" }, "unexpected argument 'x'" },
        // config set: width and height 1 to 65535, fps from 1, any 32-bit id.
        Case{ "width_0", { "config", "set", "--width", "0" }, "--width must be from 1 to 65535" },
        Case{ "width_65536", { "config", "set", "--width", "65536" }, "--width must be" },
        Case{ "height_0", { "config", "set", "--height", "0" }, "--height must be" },
        Case{ "height_65536", { "config", "set", "--height", "65536" }, "--height must be" },
        Case{ "fps_0", { "config", "set", "--fps", "0" }, "--fps must be from 1" },
        Case{ "fps_negative", { "config", "set", "--fps", "-1" }, "--fps must be" },
        Case{ "fps_beyond_int32", { "config", "set", "--fps", "2147483648" }, "--fps needs" },
        Case{ "id_beyond_int32", { "config", "set", "--id", "2147483648" }, "--id needs" },
        Case{ "id_below_int32", { "config", "set", "--id", "-2147483649" }, "--id needs" },
        // --timeout: seconds more than 0, at most a day.
        Case{ "timeout_0", { "--timeout", "0", "ping" }, "--timeout needs seconds" },
        Case{ "timeout_negative", { "ping", "--timeout", "-1" }, "--timeout needs" },
        Case{ "timeout_over_a_day", { "ping", "--timeout", "86401" }, "--timeout needs" },
        Case{ "timeout_not_a_number", { "--timeout", "abc", "ping" }, "--timeout needs" },
        Case{ "timeout_missing", { "ping", "--timeout" }, "--timeout needs a value" },
        Case{ "timeout_missing_before_the_command", { "--timeout" }, "--timeout needs a value" }),
    [](const auto &info) { return std::string(info.param.name); });

// The options every command takes, and those of single commands.
const std::vector<std::string> kCommonOptions = { "--json", "--quiet", "-v, --verbose",
	                                          "--timeout SECONDS", "-h, --help" };
const std::vector<std::pair<std::string, std::vector<std::string>>> kCommandOptions = {
	{ "info", {} },
	{ "ping", {} },
	{ "config", { "--width N", "--height N", "--fps N", "--id N" } },
	{ "selftest", {} },
	{ "camera", {} },
	{ "video", {} },
	{ "stream", { "--frames N", "--seconds S" } },
	{ "frame", { "-o, --out FILE" } },
	{ "upload", { "--progress" } },
	{ "blob-parms", {} },
	{ "mean-std", {} },
	{ "boxes", {} },
};

TEST(QvctlHelp, ListsEveryCommandAndEveryOption)
{
	Result all = qvctl_without_device({ "--help" });
	EXPECT_EQ(all.status, 0);
	for (const auto &option : kCommonOptions)
		EXPECT_TRUE(contains(all.out, option)) << option << "\n" << all.out;
	EXPECT_TRUE(contains(all.out, "--version")) << all.out;
	// --timeout's range and what it bounds.
	EXPECT_TRUE(contains(all.out, "86400")) << all.out;
	EXPECT_TRUE(contains(all.out, "verdict")) << all.out;
	for (const auto &[cmd, options] : kCommandOptions) {
		EXPECT_TRUE(contains(all.out, "  " + cmd)) << cmd;
		for (const auto &option : options)
			EXPECT_TRUE(contains(all.out, option)) << option << "\n" << all.out;
	}
}

TEST(QvctlHelp, EachCommandListsTheOptionsItTakesAndNoOthers)
{
	for (const auto &[cmd, options] : kCommandOptions) {
		Result one = qvctl_without_device({ cmd, "--help" });
		EXPECT_EQ(one.status, 0) << cmd;
		EXPECT_EQ(one.out.rfind("usage: qvctl " + cmd, 0), 0u) << one.out;
		for (const auto &option : kCommonOptions)
			EXPECT_TRUE(contains(one.out, option)) << cmd << ": " << option;
		for (const auto &[other, others] : kCommandOptions)
			for (const auto &option : others)
				EXPECT_EQ(contains(one.out, option), other == cmd)
				    << cmd << ": " << option;
		EXPECT_EQ(qvctl_without_device({ "help", cmd }).out, one.out) << cmd;
		// Help comes before the count of words.
		EXPECT_EQ(qvctl_without_device({ cmd, "a", "b", "c", "--help" }).out, one.out)
		    << cmd;
	}
}

TEST(QvctlHelp, VersionIsTheProjects)
{
	Result r = qvctl_without_device({ "--version" });
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, std::string("qvctl ") + QV_VERSION + "\n");
}

} // namespace
