// qvctl: command-line front end to libqv.
//
// Results go to a duplicate of the original standard output. libqv prints
// its own progress lines on descriptor 1, so descriptor 1 points at standard
// error while the program runs (at /dev/null with --quiet). With --json every
// result, success or failure, is one JSON object on one line.
//
// Exit status: 0 success, 1 a failure of the module, the link or a file,
// 2 a usage error. A stream stopped by SIGINT or SIGTERM ends by that signal,
// once the camera is off (see stop_signals.h).
#include "image.h"
#include "json.h"
#include "stop_signals.h"

#include "qv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef QVCTL_VERSION
#define QVCTL_VERSION "0"
#endif

namespace {

using qvctl::JsonObject;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Options, by bit, so that each command can say which it takes.
enum OptionBit : unsigned {
	kOptWidth = 1u << 0,
	kOptHeight = 1u << 1,
	kOptFps = 1u << 2,
	kOptId = 1u << 3,
	kOptOut = 1u << 4,
	kOptFrames = 1u << 5,
	kOptSeconds = 1u << 6,
	kOptProgress = 1u << 7,
};

// Filled from two places: run() takes the options before the command's name, parse_command() those
// after it, so --json and --quiet work in both. An empty optional means not given, which keeps it
// apart from a given 0.
struct Options {
	bool json = false;
	bool quiet = false;
	bool help = false;
	bool progress = false;
	std::optional<int> width, height, fps, id;
	std::string out;
	std::optional<long> frames;
	std::optional<double> seconds;
	std::vector<std::string> args; // words after the command's name
};

// command is empty until run() has found the command. Some commands then extend it, as in "config
// set", so that reports and messages name the exact action.
struct Context {
	FILE *out = stdout; // the original standard output
	Options opt;
	std::string command;
};

// One row of kCommandTable, which drives the lookup, the help and the check of options. The help
// code reads the strings without a null test, so a text that is absent has to be "" and not null.
struct Command {
	const char *name;
	const char *synopsis; // after "qvctl NAME"
	const char *summary;
	const char *options_help; // the command's own options, for --help
	const char *notes;        // said after the options
	unsigned options;         // OptionBit set
	int (*run)(Context &);
};

// ---- Output

JsonObject report(const Context &ctx, bool ok)
{
	JsonObject j;
	j.add("ok", ok).add("command", ctx.command);
	return j;
}

// Prints one of the two forms, never both. The flush hands the result over before the caller's
// connection is closed.
void emit(const Context &ctx, const JsonObject &j, const std::string &text)
{
	if (ctx.opt.json)
		fprintf(ctx.out, "%s\n", j.text().c_str());
	else
		fputs(text.c_str(), ctx.out);
	fflush(ctx.out);
}

// Reports a failure: the message on standard error, and with --json an error
// object on the results. extra adds fields to that object.
int fail(const Context &ctx, const std::string &message, std::optional<int> result = {},
         int status = kExitFailure, const JsonObject *extra = nullptr)
{
	fflush(stdout); // the library's pending lines first
	// The number joins the text on standard error only; JSON has a field for it. A ping with
	// result -1 prints "qvctl: ping: no answer to ping (result -1)", and with --json also {"ok":
	// false, "command": "ping", "error": "no answer to ping", "result": -1}.
	std::string text = message;
	if (result)
		text += " (result " + std::to_string(*result) + ")";
	fprintf(stderr, "qvctl: %s%s%s\n", ctx.command.c_str(), ctx.command.empty() ? "" : ": ",
	        text.c_str());
	if (ctx.opt.json) {
		JsonObject j = report(ctx, false);
		j.add("error", message);
		if (result)
			j.add("result", *result);
		if (extra)
			j.raw("details", extra->text());
		fprintf(ctx.out, "%s\n", j.text().c_str());
		fflush(ctx.out);
	}
	return status;
}

int usage_error(const Context &ctx, const std::string &message)
{
	return fail(ctx,
	            message + " (see qvctl " +
	                (ctx.command.empty() ? std::string("--help") : ctx.command + " --help") +
	                ")",
	            {}, kExitUsage);
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
	// Text longer than 511 characters is cut there, so this is for short messages.
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The connection

// qv_init for the lifetime of the object, qv_uninit after.
class Connection
{
public:
	// A failed qv_init is kept, not thrown: the caller tests ok() before any other libqv call and
	// can report the number.
	Connection() : result_(qv_init()) {}
	~Connection()
	{
		// A failed init has nothing to undo. Commands declare conn before their other guards, so
		// C++ destroys it after them: a frame is released and a callback removed while the library
		// is still up.
		if (result_ == 0)
			qv_uninit();
	}
	// A copy would call qv_uninit a second time for one qv_init.
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;
	bool ok() const { return result_ == 0; }
	int result() const { return result_; }

private:
	int result_;
};

int no_connection(const Context &ctx, const Connection &c)
{
	return fail(ctx, "cannot connect to the module (USB 040e:f63b): qv_init failed",
	            c.result());
}

JsonObject config_json(const qv_camera_config &c)
{
	JsonObject j;
	j.add("width", int(c.width))
	    .add("height", int(c.height))
	    .add("fps", int(c.fps))
	    .add("id", int(c.id));
	return j;
}

std::string config_text(const qv_camera_config &c)
{
	return format("width: %d\nheight: %d\nfps: %d\nid: %d\n", int(c.width), int(c.height),
	              int(c.fps), int(c.id));
}

// Zero means that the part passed. cmd_selftest() turns a failed test into exit status 1, while
// cmd_info() only reports it and still succeeds.
bool selftest_passed(const qv_hw_test &t)
{
	return t.flash_st == 0 && t.i2c_st == 0 && t.sensor_st == 0;
}

JsonObject selftest_json(const qv_hw_test &t)
{
	JsonObject j;
	j.add("passed", selftest_passed(t))
	    .add("flash", int(t.flash_st))
	    .add("i2c", int(t.i2c_st))
	    .add("sensor", int(t.sensor_st));
	return j;
}

std::string selftest_text(const qv_hw_test &t)
{
	return format("%s (flash %d, i2c %d, sensor %d)", selftest_passed(t) ? "passed" : "FAILED",
	              int(t.flash_st), int(t.i2c_st), int(t.sensor_st));
}

// ---- Commands

int cmd_info(Context &ctx)
{
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_version_info v{};
	qv_camera_config c{};
	qv_hw_test t{};
	// All three queries must succeed before anything is printed, so the user gets a whole report
	// or one error.
	if (int r = qv_version(&v); r != 0)
		return fail(ctx, "qv_version failed", r);
	if (int r = qv_get_camera_config(&c); r != 0)
		return fail(ctx, "qv_get_camera_config failed", r);
	if (int r = qv_hardware_test(&t); r != 0)
		return fail(ctx, "qv_hardware_test failed", r);

	JsonObject j = report(ctx, true);
	// JSON has no hex numbers, so the hex form is a string beside the plain number. The array goes
	// in through raw(), because add() would quote it.
	j.add("version", int(v.version))
	    .add("version_hex", format("0x%08x", unsigned(v.version)))
	    .raw("version_extra", format("[%d, %d]", int(v.extra[0]), int(v.extra[1])))
	    .add("config", config_json(c))
	    .add("selftest", selftest_json(t));
	emit(ctx, j,
	     format("version:  0x%08x (%d), extra %d 0x%08x\n"
	            "camera:   %d x %d, %d fps, id %d\n"
	            "selftest: %s\n",
	            unsigned(v.version), int(v.version), int(v.extra[0]), unsigned(v.extra[1]),
	            int(c.width), int(c.height), int(c.fps), int(c.id), selftest_text(t).c_str()));
	return 0;
}

int cmd_ping(Context &ctx)
{
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	// Started after the connection is up, so the time covers the ping alone. An answer after
	// 0.0021 s is reported as 2.100 ms.
	const auto start = Clock::now();
	if (int r = qv_ping(); r != 0)
		return fail(ctx, "no answer to ping", r);
	const double ms = 1000 * seconds_since(start);
	JsonObject j = report(ctx, true);
	j.add("milliseconds", ms);
	emit(ctx, j, format("ping: answered in %.3f ms\n", ms));
	return 0;
}

int cmd_config(Context &ctx)
{
	const auto &o = ctx.opt;
	const bool set = o.args.size() == 1 && o.args[0] == "set";
	if (!(o.args.size() == 1 && (set || o.args[0] == "get")))
		return usage_error(ctx, "expected `config get` or `config set OPTIONS`");
	// Set before the checks below, so that their messages already name the action.
	ctx.command = set ? "config set" : "config get";
	if (!set && (o.width || o.height || o.fps || o.id))
		return usage_error(ctx, "`config get` takes no --width, --height, --fps or --id");
	if (set && !(o.width || o.height || o.fps || o.id))
		return usage_error(ctx, "give at least one of --width, --height, --fps, --id");

	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_camera_config c{};
	if (int r = qv_get_camera_config(&c); r != 0)
		return fail(ctx, "qv_get_camera_config failed", r);
	if (set) {
		// Starts from the module's current values, so whatever has no option is sent back
		// unchanged. From 640 x 480 at 30 fps, --fps 60 asks for 640 x 480 at 60.
		qv_camera_config want = c;
		want.width = o.width.value_or(c.width);
		want.height = o.height.value_or(c.height);
		want.fps = o.fps.value_or(c.fps);
		want.id = o.id.value_or(c.id);
		if (int r = qv_set_camera_config(&want); r != 0)
			return fail(ctx, "qv_set_camera_config failed", r);
		// The answer does not say whether the module took it: read it back.
		if (int r = qv_get_camera_config(&c); r != 0)
			return fail(ctx, "qv_get_camera_config failed after setting", r);
		// Compares the whole struct, so a change in a value nobody asked for is a failure too. If
		// 60 fps was asked for and 30 is read back, details holds both configurations.
		if (memcmp(&c, &want, sizeof(c)) != 0) {
			JsonObject d;
			d.add("requested", config_json(want)).add("config", config_json(c));
			return fail(
			    ctx,
			    format("the module did not take width %d, height %d, fps %d, id %d; "
			           "it has width %d, height %d, fps %d, id %d",
			           int(want.width), int(want.height), int(want.fps), int(want.id),
			           int(c.width), int(c.height), int(c.fps), int(c.id)),
			    {}, kExitFailure, &d);
		}
	}
	JsonObject j = report(ctx, true);
	j.add("config", config_json(c));
	emit(ctx, j, config_text(c));
	return 0;
}

int cmd_selftest(Context &ctx)
{
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_hw_test t{};
	if (int r = qv_hardware_test(&t); r != 0)
		return fail(ctx, "qv_hardware_test failed", r);
	if (!selftest_passed(t)) {
		JsonObject d = selftest_json(t);
		return fail(ctx, "self-test failed: " + selftest_text(t), {}, kExitFailure, &d);
	}
	JsonObject j = report(ctx, true);
	j.add("selftest", selftest_json(t));
	emit(ctx, j, "selftest: " + selftest_text(t) + "\n");
	return 0;
}

int cmd_camera(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() != 1 || (a[0] != "start" && a[0] != "stop"))
		return usage_error(ctx, "expected `camera start` or `camera stop`");
	const bool start = a[0] == "start";
	ctx.command = start ? "camera start" : "camera stop";
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	if (int r = start ? qv_start_camera() : qv_stop_camera(); r != 0)
		return fail(ctx, start ? "qv_start_camera failed" : "qv_stop_camera failed", r);
	emit(ctx, report(ctx, true), start ? "camera: started\n" : "camera: stopped (video too)\n");
	return 0;
}

int cmd_video(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() != 1 || a[0] != "start")
		return usage_error(ctx, "expected `video start`");
	ctx.command = "video start";
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	if (int r = qv_start_camera_video(); r != 0)
		return fail(ctx, "qv_start_camera_video failed", r);
	emit(ctx, report(ctx, true), "video: started\n");
	return 0;
}

// What the video-frame callback has seen. Written on the reader thread only.
struct StreamCounts {
	// Not atomic: cmd_stream() sets it before the callback is registered, and nothing writes it
	// after that.
	long limit = LONG_MAX; // frames to count
	std::atomic<long> frames{ 0 };
	std::atomic<uint64_t> bytes{ 0 }; // of frames after the first
	std::atomic<int64_t> first_ns{ 0 }, last_ns{ 0 };
	std::atomic<int> width{ 0 }, height{ 0 }, stride{ 0 }, size{ 0 };
};

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
	    .count();
}

// Runs on the library's reader thread: counts and returns at once.
void on_video_frame(const qv_frame *f, void *param) noexcept
{
	auto *s = static_cast<StreamCounts *>(param);
	// Relaxed is enough, and no atomic increment is needed, because this thread is the only
	// writer.
	const long n = s->frames.load(std::memory_order_relaxed);
	// The main thread may notice the limit a few milliseconds late. Dropping the surplus here
	// makes --frames 10 report exactly 10.
	if (n >= s->limit)
		return;
	const int64_t t = now_ns();
	// The first frame opens the measured span and supplies the size to report. Its bytes are left
	// out because no interval comes before it.
	if (n == 0) {
		s->width.store(f->width, std::memory_order_relaxed);
		s->height.store(f->height, std::memory_order_relaxed);
		s->stride.store(f->stride, std::memory_order_relaxed);
		s->size.store(f->size, std::memory_order_relaxed);
		s->first_ns.store(t, std::memory_order_relaxed);
	} else {
		s->bytes.fetch_add(uint64_t(f->size), std::memory_order_relaxed);
	}
	s->last_ns.store(t, std::memory_order_relaxed);
	// Stored last, with release, to pair with the acquire loads in cmd_stream(). Stored earlier,
	// the count could become visible before the times and bytes that belong to it.
	s->frames.store(n + 1, std::memory_order_release);
}

int cmd_stream(Context &ctx)
{
	const auto &o = ctx.opt;
	if (!o.args.empty())
		return usage_error(ctx, "unexpected argument " + o.args[0]);
	if (o.frames && *o.frames < 1)
		return usage_error(ctx, "--frames must be at least 1");
	// Written as a negated range so that NaN, which strtod accepts, is refused too: every
	// comparison with NaN is false.
	if (o.seconds && !(*o.seconds > 0 && *o.seconds <= 86400))
		return usage_error(ctx, "--seconds must be more than 0 and at most 86400");
	// Frames only: a generous limit, so that a silent module still ends.
	const double seconds = o.seconds.value_or(o.frames ? 30.0 : 3.0);

	// Caught from before the connection on, so that a stop signal never
	// ends the program between starting the camera and stopping it.
	qvctl::StopSignals stop_signals;
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	StreamCounts counts;
	// Must come before the registration, since the callback reads limit on another thread without
	// a lock.
	if (o.frames)
		counts.limit = *o.frames;
	qv_register_video_frame_cb(on_video_frame, &counts);
	// Deliveries stop before counts goes out of scope, whatever happens.
	struct Unregister {
		~Unregister() { qv_register_video_frame_cb(nullptr, nullptr); }
	} unregister;

	if (int r = qv_start_camera(); r != 0)
		return fail(ctx, "qv_start_camera failed", r);
	if (int r = qv_start_camera_video(); r != 0) {
		// Undoes the start above. Its result is dropped, because the video's failure is the one to
		// report.
		qv_stop_camera();
		return fail(ctx, "qv_start_camera_video failed", r);
	}
	if (!o.quiet)
		fprintf(stderr, "qvctl: stream: running; Ctrl-C or SIGTERM stops it\n");
	const auto start = Clock::now();
	const auto deadline = start + std::chrono::duration<double>(seconds);
	// The condition does all the work. Time and count are tested before each wait, and a stop
	// signal ends the loop through the wait itself.
	while (Clock::now() < deadline &&
	       counts.frames.load(std::memory_order_acquire) < counts.limit &&
	       !stop_signals.wait_for(std::chrono::milliseconds(5))) {
	}
	const double elapsed = seconds_since(start);
	// Removed before the camera stops, so frames delivered during the stop are not counted. The
	// guard above repeats the call on return; it is there for the early exits.
	qv_register_video_frame_cb(nullptr, nullptr);
	const int stop = qv_stop_camera(); // the video too
	// Asked after the stop, so a signal that came while the camera was stopping is still seen.
	const int stopped_by = qvctl::StopSignals::caught();

	const long frames = counts.frames.load(std::memory_order_acquire);
	const double span = double(counts.last_ns.load() - counts.first_ns.load()) / 1e9;
	// Rates over the intervals between frames, so start-up time does not count.
	const double fps = frames >= 2 && span > 0 ? double(frames - 1) / span : 0.0;
	// Three frames of 1,000,000 bytes at 0, 0.1 and 0.2 s give a span of 0.2 s with 2 intervals
	// and 2,000,000 counted bytes: 10 frames/s and 10 MB/s. With fewer than two frames the span is
	// 0, and the test avoids dividing by it.
	const double mbps =
	    frames >= 2 && span > 0 ? double(counts.bytes.load()) / span / 1e6 : 0.0;
	// Kept apart from the report because it serves twice: as details when too few frames came, or
	// merged into the top level on success.
	JsonObject m;
	m.add("frames", int64_t(frames))
	    .add("seconds", elapsed)
	    .add("fps", fps)
	    .add("mb_per_s", mbps)
	    .add("width", counts.width.load())
	    .add("height", counts.height.load())
	    .add("stride", counts.stride.load())
	    .add("frame_bytes", counts.size.load());
	if (stopped_by)
		m.add("stopped_by", qvctl::signal_name(stopped_by));
	// Asked to stop early, the stream reports what it has: too few frames
	// are then no failure.
	if (frames == 0 && !stopped_by)
		return fail(ctx, format("no video frames arrived in %.1f s", elapsed));
	// The time ran out before the limit. With 40 frames of 100, the error gives both numbers and
	// details still holds the measured rates.
	if (o.frames && frames < *o.frames && !stopped_by)
		return fail(
		    ctx,
		    format("only %ld of %ld frames arrived in %.1f s", frames, *o.frames, elapsed),
		    {}, kExitFailure, &m);
	// Only a warning: the frames were counted, so the report and exit status 0 stand.
	if (stop != 0)
		fprintf(stderr, "qvctl: stream: qv_stop_camera failed (result %d)\n", stop);
	JsonObject j = report(ctx, true);
	j.merge(m);
	std::string text = format("frames:     %ld in %.2f s\n"
	                          "rate:       %.2f frames/s, %.2f MB/s\n"
	                          "frame size: %d x %d, stride %d, %d bytes\n",
	                          frames, elapsed, fps, mbps, counts.width.load(),
	                          counts.height.load(), counts.stride.load(), counts.size.load());
	if (stopped_by)
		text += std::string("stopped by: ") + qvctl::signal_name(stopped_by) + "\n";
	emit(ctx, j, text);
	return 0;
}

int cmd_frame(Context &ctx)
{
	const auto &o = ctx.opt;
	if (!o.args.empty())
		return usage_error(ctx, "unexpected argument " + o.args[0]);
	if (o.out.empty())
		return usage_error(ctx, "--out FILE is required");
	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_frame f{};
	if (int r = qv_get_frame(&f); r != 0)
		return fail(ctx, "qv_get_frame failed", r);
	// Created only once a frame is held, so the failed call above releases nothing. The frame
	// stays held while f.data is converted and is given back on each way out after that.
	struct Release {
		qv_frame *f;
		~Release() { qv_release_frame(f); }
	} release{ &f };

	qvctl::Image image;
	qvctl::PixelFormat pf{};
	std::string error;
	if (!qvctl::frame_to_image(f.width, f.height, f.stride, f.size, f.data, image, pf, error))
		return fail(ctx, error);
	if (!qvctl::write_png(o.out, image, error))
		return fail(ctx, error);
	// These numbers describe the frame as fetched, not the PNG: a YUYV frame 640 wide is reported
	// with stride 1280, although the file holds three bytes per pixel.
	JsonObject j = report(ctx, true);
	j.add("file", o.out)
	    .add("width", int(f.width))
	    .add("height", int(f.height))
	    .add("stride", int(f.stride))
	    .add("size", int(f.size))
	    .add("format", qvctl::format_name(pf));
	emit(ctx, j,
	     format("frame: %d x %d, stride %d, %d bytes, %s, written to %s\n", int(f.width),
	            int(f.height), int(f.stride), int(f.size), qvctl::format_name(pf),
	            o.out.c_str()));
	return 0;
}

// Upload progress: a bar on a terminal, otherwise one line per update.
struct Progress {
	bool terminal = false;
	bool open_line = false; // a bar is drawn and not yet ended
	Clock::time_point start;
	const char *kind = "";
	// No uint32_t equals -1, so a first update with sent 0 is not taken for a repeat.
	int64_t last = -1; // bytes at the previous update
};

void on_upload_progress(uint32_t sent, uint32_t total, void *param) noexcept
{
	auto *p = static_cast<Progress *>(param);
	if (int64_t(sent) == p->last)
		return; // a chunk that added nothing (the library may end with one)
	p->last = sent;
	// The clock starts with the transfer, which keeps the time spent before it out of the rate.
	if (sent == 0)
		p->start = Clock::now();
	fflush(stdout); // the library's own lines stay in order with ours
	const double s = seconds_since(p->start);
	const double rate = s > 0 ? double(sent) / s / 1e6 : 0.0;
	const double pct = total ? 100.0 * double(sent) / double(total) : 100.0;
	if (p->terminal) {
		constexpr int kWidth = 30;
		// Rounded down to whole cells: 50 percent of 30 is 15, and 99 percent gives 29.7, so 29.
		// The bar is therefore full only at 100 percent.
		const int filled = int(pct * kWidth / 100);
		char bar[kWidth + 1];
		for (int i = 0; i < kWidth; i++)
			bar[i] = i < filled ? '#' : '.';
		bar[kWidth] = 0;
		// The carriage return goes back to the start of the line, so each update draws over the
		// one before.
		fprintf(stderr, "\r%s [%s] %u / %u bytes %5.1f%% %8.2f MB/s", p->kind, bar, sent,
		        total, pct, rate);
		// Stays true if the upload stops halfway. cmd_upload() then ends the line, so that the
		// error message does not run on from the bar.
		p->open_line = sent < total;
		if (sent >= total)
			fputc('\n', stderr);
	} else {
		fprintf(stderr, "%s: %u / %u bytes (%.1f%%), %.2f MB/s\n", p->kind, sent, total,
		        pct, rate);
	}
	fflush(stderr);
}

int cmd_upload(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() != 2)
		return usage_error(ctx, "expected `upload model|model2|firmware FILE`");
	const std::string &kind = a[0], &path = a[1];
	// The kinds share one signature, so the choice is made once and the rest is common. An unknown
	// kind leaves null, which is refused before the call.
	int (*upload)(const char *) = kind == "model"      ? qv_update_model
	                              : kind == "model2"   ? qv_update_model_2
	                              : kind == "firmware" ? qv_update_firmware
	                                                   : nullptr;
	if (!upload)
		return usage_error(ctx,
		                   "unknown upload kind " + kind + " (model, model2 or firmware)");
	ctx.command = "upload " + kind;
	struct stat st;
	// Checked before connecting, so a wrong path fails without touching the module. The size found
	// here is the one reported later.
	if (stat(path.c_str(), &st) != 0)
		return fail(ctx, "cannot read " + path + ": " + strerror(errno));
	if (!S_ISREG(st.st_mode))
		return fail(ctx, path + " is not a regular file");

	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	Progress progress;
	progress.terminal = isatty(STDERR_FILENO);
	progress.kind = kind.c_str();
	// --progress asks for it explicitly, also with --quiet.
	const bool show = ctx.opt.progress || (progress.terminal && !ctx.opt.quiet);
	if (show)
		qv_register_upload_progress_cb(on_upload_progress, &progress);
	const auto start = Clock::now();
	const int r = upload(path.c_str());
	const double elapsed = seconds_since(start);
	// Has to come before the returns below, because progress is a local variable. It also runs
	// when nothing was registered.
	qv_register_upload_progress_cb(nullptr, nullptr);
	if (progress.open_line)
		fputc('\n', stderr);

	const uint64_t bytes = uint64_t(st.st_size);
	JsonObject d;
	d.add("file", path).add("bytes", bytes);
	// The sign tells where it failed: above 0 is the module's own verdict, below 0 a failure on
	// the host or the link, and 0 is acceptance. Both failures show the number as the result, but
	// only a verdict is also put in details.
	if (r > 0) {
		d.add("verdict", r);
		return fail(ctx, format("the module refused the upload: verdict %d", r), r,
		            kExitFailure, &d);
	}
	if (r < 0)
		return fail(ctx, "upload failed on the host or the link", r, kExitFailure, &d);
	JsonObject j = report(ctx, true);
	j.add("file", path).add("bytes", bytes).add("seconds", elapsed).add("verdict", 0);
	emit(ctx, j,
	     format("upload %s: %s, %llu bytes in %.2f s; module verdict 0 (accepted)\n",
	            kind.c_str(), path.c_str(), static_cast<unsigned long long>(bytes), elapsed));
	return 0;
}

// blob-parms, mean-std, boxes: a file of 16-byte entries.
int cmd_entries(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() != 1)
		return usage_error(ctx, "expected one FILE of " + std::to_string(QV_ENTRY_SIZE) +
		                            "-byte entries");
	const std::string &path = a[0];
	// The file is read and checked in full before connecting, so a bad file sends nothing.
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return fail(ctx, "cannot read " + path + ": " + strerror(errno));
	std::vector<uint8_t> bytes;
	uint8_t buf[65536];
	size_t n;
	bool too_big = false;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && !too_big) {
		bytes.insert(bytes.end(), buf, buf + n);
		// Keeps the byte total, and with it the entry count, within int. With 16-byte entries the
		// bound is 134217727 * 16 = 2147483632 bytes. Past it, reading stops instead of filling
		// memory.
		too_big = bytes.size() > size_t(INT_MAX / QV_ENTRY_SIZE) * QV_ENTRY_SIZE;
	}
	// fread returns 0 at the end of the file and on an error alike; this tells them apart. It must
	// be read before fclose, after which f is no longer valid.
	const bool read_error = ferror(f);
	fclose(f);
	if (read_error)
		return fail(ctx, "cannot read " + path);
	if (too_big)
		return fail(ctx, path + " is too large");
	// With 16-byte entries, 40 bytes leave 8 over and are refused, while 48 make 3 entries. An
	// empty file passes with a count of 0.
	if (bytes.size() % QV_ENTRY_SIZE != 0)
		return fail(ctx,
		            format("%s has %zu bytes, not a multiple of %d (one entry is %d bytes)",
		                   path.c_str(), bytes.size(), QV_ENTRY_SIZE, QV_ENTRY_SIZE));
	const int count = int(bytes.size() / QV_ENTRY_SIZE);

	Connection conn;
	if (!conn.ok())
		return no_connection(ctx, conn);
	int r;
	const char *fn;
	// The command's name picks the call, so ctx.command must still be the bare name here. The last
	// branch takes any other name: in the present table that is boxes, and a new command sharing
	// this function would land there too.
	if (ctx.command == "blob-parms") {
		fn = "qv_set_blob_parms";
		r = qv_set_blob_parms(count, bytes.data());
	} else if (ctx.command == "mean-std") {
		fn = "qv_set_blob_mean_std";
		r = qv_set_blob_mean_std(count, bytes.data());
	} else {
		fn = "qv_send_first_box_image";
		r = qv_send_first_box_image(count, bytes.data());
	}
	if (r != 0)
		return fail(ctx, std::string(fn) + " failed", r);
	JsonObject j = report(ctx, true);
	j.add("file", path).add("entries", count);
	emit(ctx, j,
	     format("%s: %d entries (%zu bytes) sent\n", ctx.command.c_str(), count, bytes.size()));
	return 0;
}

// Declared ahead because the table names it, while its body looks commands up in that table.
int cmd_help(Context &ctx);

const char kCommonOptions[] =
    "  --json       print the result as one JSON object (also on failure)\n"
    "  --quiet      drop libqv's own lines (normally on standard error) and,\n"
    "               unless --progress is given, the upload progress\n"
    "  -h, --help   show this help\n";

// The help lists the rows in this order. The options mask must agree with the row's help text,
// since parse_command() refuses an option whose bit is missing even if the help offers it. A mask
// of 0 leaves only the common options.
const Command kCommandTable[] = {
	{ "info", "", "version, camera configuration and self-test in one report", "", "", 0,
	  cmd_info },
	{ "ping", "", "check that the module answers", "", "", 0, cmd_ping },
	{ "config", "get | set [--width N] [--height N] [--fps N] [--id N]",
	  "read or change the camera configuration",
	  "  --width N, --height N, --fps N, --id N\n"
	  "               values to set; the others keep the module's current ones\n",
	  "The configuration is read back after setting: a value the module did not\n"
	  "take is a failure.\n",
	  kOptWidth | kOptHeight | kOptFps | kOptId, cmd_config },
	{ "selftest", "", "run the module's self-test (fails unless every part passes)", "", "", 0,
	  cmd_selftest },
	{ "camera", "start | stop", "start or stop the camera (stopping also stops the video)", "",
	  "", 0, cmd_camera },
	{ "video", "start", "start the video stream (the camera must be on)", "", "", 0,
	  cmd_video },
	{ "stream", "[--frames N] [--seconds S]",
	  "start camera and video, count the frames delivered, stop the camera",
	  "  --frames N   stop after N frames (a failure if fewer arrive in time)\n"
	  "  --seconds S  stop after S seconds (default 3; 30 with --frames)\n",
	  "Reports frames/s and MB/s over the intervals between frames, and the\n"
	  "frame size. Unless --quiet, a line on standard error says when the\n"
	  "stream runs.\n"
	  "\n"
	  "SIGINT (Ctrl-C) or SIGTERM ends the stream early: qvctl stops the video and\n"
	  "the camera, reports what arrived (with \"stopped by: SIGINT\" or SIGTERM), and\n"
	  "then exits by that signal, so a shell sees status 130 or 143. A second\n"
	  "signal ends qvctl at once, and may leave the camera on.\n",
	  kOptFrames | kOptSeconds, cmd_stream },
	{ "frame", "--out FILE", "fetch one frame and write it as a PNG image",
	  "  -o, --out FILE  the PNG file to write\n",
	  "Bytes per pixel = stride / width: 1 is grey, 2 is YUYV 4:2:2 (converted\n"
	  "to RGB, BT.601 limited range), 3 is RGB; anything else is an error.\n",
	  kOptOut, cmd_frame },
	{ "upload", "model | model2 | firmware FILE",
	  "upload a file, then report the module's verdict",
	  "  --progress   show progress also when standard error is not a terminal,\n"
	  "               and also with --quiet\n",
	  "On a terminal a progress bar shows bytes, percent and rate.\n", kOptProgress,
	  cmd_upload },
	{ "blob-parms", "FILE", "send blob parameters: a file of 16-byte entries", "", "", 0,
	  cmd_entries },
	{ "mean-std", "FILE", "send mean and standard-deviation values: a file of 16-byte entries",
	  "", "", 0, cmd_entries },
	{ "boxes", "FILE", "send box entries (not answered): a file of 16-byte entries", "", "", 0,
	  cmd_entries },
	{ "help", "[COMMAND]", "show help for qvctl or a command", "", "", 0, cmd_help },
};

// Matches the full name only. The result points into the static table and stays valid for the
// whole run; null means unknown.
const Command *find_command(const std::string &name)
{
	for (const Command &c : kCommandTable)
		if (name == c.name)
			return &c;
	return nullptr;
}

void print_command_help(FILE *f, const Command &c)
{
	fprintf(f, "usage: qvctl %s%s%s [--json] [--quiet]\n%s.\n\noptions:\n%s%s%s%s", c.name,
	        *c.synopsis ? " " : "", c.synopsis, c.summary, c.options_help, kCommonOptions,
	        *c.notes ? "\n" : "", c.notes);
}

void print_help(FILE *f)
{
	fputs("usage: qvctl [--json] [--quiet] COMMAND [ARGS...]\n"
	      "Controls the QV camera module (USB 040e:f63b) through libqv.\n\ncommands:\n",
	      f);
	for (const Command &c : kCommandTable) {
		std::string head = std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis;
		// The left column is 38 wide. The upload entry has 37 characters and fits beside its
		// summary; the config entry is longer, so its summary moves to the next line.
		if (head.size() > 38)
			fprintf(f, "  %s\n  %-38s %s\n", head.c_str(), "", c.summary);
		else
			fprintf(f, "  %-38s %s\n", head.c_str(), c.summary);
	}
	fprintf(f,
	        "\noptions:\n%s  --version    print qvctl's version\n\n"
	        "Results go to standard output, errors and libqv's lines to standard error.\n"
	        "Exit status: 0 success, 1 failure, 2 usage error.\n"
	        "Run `qvctl COMMAND --help` for a command's options.\n",
	        kCommonOptions);
}

int cmd_help(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() > 1)
		return usage_error(ctx, "expected at most one COMMAND");
	if (a.empty()) {
		print_help(ctx.out);
		return 0;
	}
	const Command *c = find_command(a[0]);
	if (!c)
		return usage_error(ctx, "unknown command " + a[0]);
	print_command_help(ctx.out, *c);
	return 0;
}

// ---- Arguments

enum LongOnly {
	// Above the range of a char, so no code clashes with 'h', 'o' or the 1, ':' and '?' that
	// getopt_long returns.
	kJson = 256,
	kQuiet,
	kVersion,
	kWidth,
	kHeight,
	kFps,
	kId,
	kFrames,
	kSeconds,
	kProgress
};

bool parse_int(const char *s, long lo, long hi, long &value)
{
	char *end;
	errno = 0;
	// Base 0 goes by the prefix: 16, 0x10 and 020 all give 16.
	long v = strtol(s, &end, 0);
	// end == s means no digits at all, and *end is text left over, such as the x in 12x. errno is
	// needed for overflow: strtol then returns LONG_MAX, which --frames would accept as in range.
	// On failure value is left alone.
	if (errno || end == s || *end || v < lo || v > hi)
		return false;
	value = v;
	return true;
}

// Parses the command's options and words (argv[0] is the command's name).
// Returns -1 when all is well, else the exit status.
int parse_command(Context &ctx, const Command &cmd, int argc, char **argv)
{
	static const option kOptions[] = {
		{ "json", no_argument, nullptr, kJson },
		{ "quiet", no_argument, nullptr, kQuiet },
		{ "help", no_argument, nullptr, 'h' },
		{ "width", required_argument, nullptr, kWidth },
		{ "height", required_argument, nullptr, kHeight },
		{ "fps", required_argument, nullptr, kFps },
		{ "id", required_argument, nullptr, kId },
		{ "out", required_argument, nullptr, 'o' },
		{ "frames", required_argument, nullptr, kFrames },
		{ "seconds", required_argument, nullptr, kSeconds },
		{ "progress", no_argument, nullptr, kProgress },
		{ nullptr, 0, nullptr, 0 },
	};
	auto &o = ctx.opt;
	// It is 0 and not 1 because glibc then reads the leading '-' of the new option string; run()
	// scanned with '+'.
	optind = 0; // restart getopt for the command's words
	opterr = 0;
	int c, index = -1;
	// The '-' makes words come back in place, as code 1, so options may stand before or after
	// them. The ':' makes a missing value come back as ':' and not as '?'.
	while ((c = getopt_long(argc, argv, "-:ho:", kOptions, &index)) != -1) {
		// The option as given, for messages.
		const std::string name = index >= 0 ? std::string("--") + kOptions[index].name
		                         : c == '?' || c == ':' ? std::string(argv[optind - 1])
		                                                : std::string("-") + char(c);
		// getopt_long sets index for long options only. Without the reset, a short option would be
		// named after the last long one.
		index = -1;
		unsigned bit = 0;
		long v = 0;
		// Words and the common options use continue and so skip the check after the switch. The
		// other options set bit and break, to be tested there.
		switch (c) {
		case 1: // a word, in order
			o.args.emplace_back(optarg);
			continue;
		case kJson:
			o.json = true;
			continue;
		case kQuiet:
			o.quiet = true;
			continue;
		case 'h':
			o.help = true;
			continue;
		case kWidth:
		case kHeight:
		case kFps:
		case kId:
			// This chain and the one that stores the value must agree on the order, as both leave
			// id for the last case.
			bit = c == kWidth    ? kOptWidth
			      : c == kHeight ? kOptHeight
			      : c == kFps    ? kOptFps
			                     : kOptId;
			if (!parse_int(optarg, INT32_MIN, INT32_MAX, v))
				return usage_error(ctx,
				                   format("%s needs a 32-bit integer, not '%s'",
				                          name.c_str(), optarg));
			(c == kWidth    ? o.width
			 : c == kHeight ? o.height
			 : c == kFps    ? o.fps
			                : o.id) = int(v);
			break;
		case 'o':
			bit = kOptOut;
			o.out = optarg;
			break;
		case kFrames:
			bit = kOptFrames;
			if (!parse_int(optarg, 1, LONG_MAX, v))
				return usage_error(
				    ctx, format("--frames needs a count, not '%s'", optarg));
			o.frames = v;
			break;
		case kSeconds: {
			bit = kOptSeconds;
			char *end;
			// Only the form is checked here; cmd_stream() checks the range.
			double s = strtod(optarg, &end);
			if (end == optarg || *end)
				return usage_error(
				    ctx, format("--seconds needs a number, not '%s'", optarg));
			o.seconds = s;
			break;
		}
		case kProgress:
			bit = kOptProgress;
			o.progress = true;
			break;
		case ':':
			return usage_error(ctx, format("option %s needs a value", name.c_str()));
		default:
			return usage_error(ctx, format("unknown option %s", name.c_str()));
		}
		// For stream --fps 30 the bit is 4 and the command's mask is 32 + 64 = 96. They share no
		// bit, so this is a usage error.
		if (!(cmd.options & bit))
			return usage_error(ctx,
			                   format("this command takes no option %s", name.c_str()));
	}
	return -1;
}

int run(int argc, char **argv, FILE *results)
{
	Context ctx;
	ctx.out = results;
	static const option kGlobal[] = {
		{ "json", no_argument, nullptr, kJson },
		{ "quiet", no_argument, nullptr, kQuiet },
		{ "help", no_argument, nullptr, 'h' },
		{ "version", no_argument, nullptr, kVersion },
		{ nullptr, 0, nullptr, 0 },
	};
	opterr = 0;
	int c;
	bool help = false, version = false;
	// The '+' stops at the first word that is not an option. That leaves optind on the command's
	// name and the rest for parse_command().
	while ((c = getopt_long(argc, argv, "+h", kGlobal, nullptr)) != -1) {
		if (c == kJson)
			ctx.opt.json = true;
		else if (c == kQuiet)
			ctx.opt.quiet = true;
		else if (c == 'h')
			help = true;
		else if (c == kVersion)
			version = true;
		else
			return usage_error(ctx, format("unknown option %s", argv[optind - 1]));
	}
	// Tested before the command is looked up, so a command given after --version does not run.
	if (version) {
		if (ctx.opt.json) {
			JsonObject j;
			j.add("ok", true).add("command", "version").add("version", QVCTL_VERSION);
			fprintf(results, "%s\n", j.text().c_str());
		} else {
			fprintf(results, "qvctl %s\n", QVCTL_VERSION);
		}
		return 0;
	}
	if (optind >= argc) {
		if (help) {
			print_help(results);
			return 0;
		}
		return usage_error(ctx, "no command given");
	}
	const Command *cmd = find_command(argv[optind]);
	if (!cmd)
		return usage_error(ctx, std::string("unknown command ") + argv[optind]);
	ctx.command = argv[optind];
	// The shifted argv puts the command's name in the place of argv[0], which getopt skips. Any
	// status from 0 up ends the program; -1 means go on.
	if (int status = parse_command(ctx, *cmd, argc - optind, argv + optind); status >= 0)
		return status;
	if (help || ctx.opt.help) {
		print_command_help(results, *cmd);
		return 0;
	}
	// Done only once a command is about to run. It replaces the standard error that main() put on
	// descriptor 1; results has its own descriptor and is not affected. If /dev/null cannot be
	// opened, the lines keep going to standard error.
	if (ctx.opt.quiet) {
		// libqv's lines go nowhere.
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, STDOUT_FILENO);
			close(null);
		}
	}
	// A throw runs the command's destructors first, so the connection is closed before the error
	// is reported. fail() gives it the usual form, JSON included.
	try {
		return cmd->run(ctx);
	} catch (const std::exception &e) {
		return fail(ctx, e.what());
	}
}

} // namespace

int main(int argc, char **argv)
{
	// Results go to a copy of the original standard output; descriptor 1,
	// where libqv prints, goes to standard error.
	fflush(stdout);
	FILE *results = nullptr;
	// Must come before the dup2 below, after which descriptor 1 is standard error and the copy
	// would be too.
	int fd = dup(STDOUT_FILENO);
	if (fd >= 0)
		results = fdopen(fd, "w");
	if (!results)
		results = fopen("/dev/null", "w");
	dup2(STDERR_FILENO, STDOUT_FILENO);
	// Without line buffering, output to a file or pipe would be held back and appear out of step
	// with the messages on standard error.
	setvbuf(stdout, nullptr, _IOLBF, 0);

	int status;
	try {
		status = run(argc, argv, results ? results : stderr);
	} catch (const std::exception &e) { // while parsing the arguments
		fprintf(stderr, "qvctl: %s\n", e.what());
		status = kExitFailure;
	}
	fflush(stdout);
	// Closing writes out what is still buffered, so a write error may show only here. It turns
	// success into status 1; an earlier failure keeps its own status.
	if (results && fclose(results) != 0 && status == 0) {
		fprintf(stderr, "qvctl: cannot write the results: %s\n", strerror(errno));
		status = kExitFailure;
	}
	// Comes after the results are closed, because a caught SIGINT or SIGTERM ends the process in
	// this call. Without one, the status below is returned.
	qvctl::die_of_caught_signal();
	return status;
}
