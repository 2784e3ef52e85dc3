// stream: camera and video on, the frames delivered counted, camera off.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "stop_signals.h"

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

	if (int r = qv_start_camera(); r != 0)
		return fail(ctx, "qv_start_camera failed", r);
	if (int r = qv_start_camera_video(); r != 0) {
		qv_stop_camera();
		return fail(ctx, "qv_start_camera_video failed", r);
	}
	if (!o.quiet)
		fprintf(stderr, "qvctl: stream: running; Ctrl-C or SIGTERM stops it\n");
	const auto start = Clock::now();
	const auto deadline = start + std::chrono::duration<double>(seconds);
	while (Clock::now() < deadline &&
	       counts.frames.load(std::memory_order_acquire) < counts.limit &&
	       !stop_signals.wait_for(std::chrono::milliseconds(5))) {
	}
	const double elapsed = seconds_since(start);
	qv_register_video_frame_cb(nullptr, nullptr);
	const int stop = qv_stop_camera(); // the video too
	const int stopped_by = qvctl::StopSignals::caught();

	const long frames = counts.frames.load(std::memory_order_acquire);
	const double span = double(counts.last_ns.load() - counts.first_ns.load()) / 1e9;
	// Rates over the intervals between frames, so start-up time does not count.
	const double fps = frames >= 2 && span > 0 ? double(frames - 1) / span : 0.0;
	const double mbps =
	    frames >= 2 && span > 0 ? double(counts.bytes.load()) / span / 1e6 : 0.0;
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
		return fail(ctx, format("no video frames arrived in %.1f s", elapsed), 0,
		            kExitFailure, m);
	if (o.frames && frames < *o.frames && !stopped_by)
		return fail(
		    ctx,
		    format("only %ld of %ld frames arrived in %.1f s", frames, *o.frames, elapsed),
		    0, kExitFailure, m);
	if (stop != 0)
		fprintf(stderr, "qvctl: stream: qv_stop_camera failed: %s (result %d)\n",
		        qv_strerror(stop), stop);
	std::string text = format("frames:     %ld in %.2f s\n"
	                          "rate:       %.2f frames/s, %.2f MB/s\n"
	                          "frame size: %d x %d, stride %d, %d bytes\n",
	                          frames, elapsed, fps, mbps, counts.width.load(),
	                          counts.height.load(), counts.stride.load(), counts.size.load());
	if (stopped_by)
		text += std::string("stopped by: ") + qvctl::signal_name(stopped_by) + "\n";
	emit(ctx, m, text);
	return 0;
}

} // namespace qvctl
