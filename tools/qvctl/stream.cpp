// stream: camera and video on, the frames delivered counted (on a terminal
// with a live line), camera off. Stopped by SIGINT or SIGTERM it still turns
// the camera off and reports what it counted.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "status_line.h"
#include "stop_signals.h"
#include "waiting.h"

#include "qv.h"

#include <atomic>
#include <climits>
#include <cstdint>

namespace qvctl {
namespace {

// What the video-frame callback has seen. Written on the reader thread only.
struct StreamCounts {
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
	const long n = s->frames.load(std::memory_order_relaxed);
	if (n >= s->limit)
		return;
	const int64_t t = now_ns();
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
	s->frames.store(n + 1, std::memory_order_release);
}

struct Rates {
	double fps = 0, mb_per_s = 0;
};

// Rates over the intervals between frames, so start-up time does not count.
Rates rates_of(const StreamCounts &s)
{
	const long frames = s.frames.load(std::memory_order_acquire);
	const double span = double(s.last_ns.load() - s.first_ns.load()) / 1e9;
	if (frames < 2 || span <= 0)
		return {};
	return { double(frames - 1) / span, double(s.bytes.load()) / span / 1e6 };
}

constexpr auto kLiveLineInterval = std::chrono::milliseconds(250);

std::string live_line(const StreamCounts &s, double seconds)
{
	const Rates r = rates_of(s);
	return format("stream: %ld frames, %.1f frames/s, %.1f MB/s, %.0f s (Ctrl-C stops)",
	              s.frames.load(std::memory_order_acquire), r.fps, r.mb_per_s, seconds);
}

} // namespace

int cmd_stream(Context &ctx)
{
	const auto &o = ctx.opt;
	if (o.frames && *o.frames < 1)
		return usage_error(ctx, "--frames must be at least 1");
	if (o.seconds && !(*o.seconds > 0 && *o.seconds <= 86400))
		return usage_error(ctx, "--seconds must be more than 0 and at most 86400");
	// Frames only: a generous limit, so that a silent module still ends.
	const double seconds = o.seconds.value_or(o.frames ? 30.0 : 3.0);

	// Caught from before the connection on, so that a stop signal never
	// ends the program between starting the camera and stopping it.
	qvctl::StopSignals stop_signals;
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	StreamCounts counts;
	if (o.frames)
		counts.limit = *o.frames;
	qv_register_video_frame_cb(on_video_frame, &counts);
	// Deliveries stop before counts goes out of scope, whatever happens.
	struct Unregister {
		~Unregister() { qv_register_video_frame_cb(nullptr, nullptr); }
	} unregister;

	const auto start_camera = [&] {
		return answer_to(ctx.opt, "camera start", qv_start_camera);
	};
	const auto stop_camera = [&] { return answer_to(ctx.opt, "camera stop", qv_stop_camera); };
	if (int r = start_camera(); r != 0)
		return fail(ctx, "qv_start_camera failed", r);
	if (int r = answer_to(ctx.opt, "video start", qv_start_camera_video); r != 0) {
		stop_camera();
		return fail(ctx, "qv_start_camera_video failed", r);
	}
	if (ctx.opt.verbose)
		status_line::print("qvctl: stream: running; Ctrl-C or SIGTERM stops it\n");
	const auto start = Clock::now();
	const auto deadline = start + std::chrono::duration<double>(seconds);
	const bool live = live_feedback(ctx.opt);
	auto next_live_line = start;
	while (Clock::now() < deadline &&
	       counts.frames.load(std::memory_order_acquire) < counts.limit &&
	       !stop_signals.wait_for(std::chrono::milliseconds(5))) {
		if (live && Clock::now() >= next_live_line) {
			status_line::show(live_line(counts, seconds_since(start)));
			next_live_line += kLiveLineInterval;
		}
	}
	const double elapsed = seconds_since(start);
	if (live)
		status_line::clear();
	qv_register_video_frame_cb(nullptr, nullptr);
	const int stop = stop_camera(); // the video too
	const int stopped_by = qvctl::StopSignals::caught();

	const long frames = counts.frames.load(std::memory_order_acquire);
	const Rates rates = rates_of(counts);
	JsonObject m;
	m.add("frames", int64_t(frames))
	    .add("seconds", elapsed)
	    .add("fps", rates.fps)
	    .add("mb_per_s", rates.mb_per_s)
	    .add("width", counts.width.load())
	    .add("height", counts.height.load())
	    .add("stride", counts.stride.load())
	    .add("frame_bytes", counts.size.load());
	if (stopped_by)
		m.add("stopped_by", qvctl::signal_name(stopped_by));
	std::string text = format("frames:     %ld in %.2f s\n"
	                          "rate:       %.2f frames/s, %.2f MB/s\n"
	                          "frame size: %d x %d, stride %d, %d bytes\n",
	                          frames, elapsed, rates.fps, rates.mb_per_s, counts.width.load(),
	                          counts.height.load(), counts.stride.load(), counts.size.load());
	if (stopped_by)
		text += std::string("stopped by: ") + qvctl::signal_name(stopped_by) + "\n";
	// Without frames the summary still shows; the stream failed all the same.
	// Asked to stop early, the stream reports what it has: fewer frames than
	// asked for are then no failure.
	if (frames == 0 || (o.frames && frames < *o.frames && !stopped_by)) {
		if (!o.json)
			fputs(text.c_str(), ctx.out);
		return fail(ctx,
		            frames == 0 ? format("no video frames arrived in %.1f s", elapsed)
		                        : format("only %ld of %ld frames arrived in %.1f s", frames,
		                                 *o.frames, elapsed),
		            0, kExitFailure, m);
	}
	if (stop != 0)
		fprintf(stderr, "qvctl: stream: qv_stop_camera failed: %s (result %d)\n",
		        qv_strerror(stop), stop);
	emit(ctx, m, text);
	return 0;
}

} // namespace qvctl
