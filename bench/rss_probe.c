/* Resident memory of a program that uses libqv through qv.h, read from
 * /proc/self/status; run under qv-sim (scripts/bench.sh, scripts/rss-soak.sh).
 *
 *   rss_probe figures WxH SECONDS
 *       "=== name value" lines: VmRSS before qv_init, connected and idle, and
 *       after streaming WxH YUYV video for SECONDS, VmHWM then, and the
 *       frames counted (KiB, frames/s)
 *   rss_probe soak WxH MINUTES INTERVAL WARMUP LIMIT_KIB
 *       streams WxH for MINUTES and samples VmRSS every INTERVAL seconds; the
 *       growth from the sample at WARMUP seconds to the last may be at most
 *       LIMIT_KIB. Prints the samples and the verdict; exits 1 when the
 *       growth is larger, or when the stream stops or a frame arrives cut
 *
 * The stand-in sends video at 30 frames/s; the library's own lines are
 * dropped. Exits 2 on bad arguments. */
#include <qv.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kFps = 30, kClockText = 48 };

struct memory {
	long rss_kib; /* VmRSS: resident now */
	long hwm_kib; /* VmHWM: the most resident so far */
};

static atomic_long frames;
static atomic_long wrong_frames; /* not the size of one whole WxH YUYV frame */
static long frame_bytes;

static void count_frame(const qv_frame *f, void *param)
{
	(void)param;
	if (f->size == frame_bytes)
		atomic_fetch_add(&frames, 1);
	else
		atomic_fetch_add(&wrong_frames, 1);
}

static void drop_line(const char *text, void *param)
{
	(void)text;
	(void)param;
}

static long status_kib(const char *line, const char *field)
{
	const size_t n = strlen(field);
	return strncmp(line, field, n) == 0 ? strtol(line + n, NULL, 10) : -1;
}

static struct memory memory_now(void)
{
	struct memory m = { -1, -1 };
	char line[256];
	FILE *f = fopen("/proc/self/status", "r");
	if (!f)
		return m;
	while (fgets(line, sizeof line, f)) {
		const long rss = status_kib(line, "VmRSS:");
		const long hwm = status_kib(line, "VmHWM:");
		if (rss >= 0)
			m.rss_kib = rss;
		if (hwm >= 0)
			m.hwm_kib = hwm;
	}
	fclose(f);
	return m;
}

static struct timespec after(struct timespec t, double seconds)
{
	const long long ns = (long long)t.tv_nsec + (long long)(seconds * 1e9);
	t.tv_sec += (time_t)(ns / 1000000000);
	t.tv_nsec = (long)(ns % 1000000000);
	return t;
}

static struct timespec monotonic_now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

static void sleep_until(struct timespec t)
{
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0)
		;
}

static int start_video(int width, int height)
{
	qv_camera_config c = { width, height, kFps, 1 };
	frame_bytes = 2L * width * height;
	return qv_set_camera_config(&c) == 0 && qv_register_video_frame_cb(count_frame, NULL) == 0 &&
	               qv_start_camera() == 0 && qv_start_camera_video() == 0
	           ? 0
	           : -1;
}

static void stop_video(void)
{
	qv_stop_camera();
	qv_register_video_frame_cb(NULL, NULL);
}

static double seconds_since(struct timespec start)
{
	const struct timespec t = monotonic_now();
	return (double)(t.tv_sec - start.tv_sec) + (double)(t.tv_nsec - start.tv_nsec) / 1e9;
}

/* Waits up to 10 s for the first whole frame: the stream is under way. */
static int first_frame(void)
{
	const struct timespec start = monotonic_now();
	const struct timespec step = { 0, 10 * 1000 * 1000 };
	while (atomic_load(&frames) == 0) {
		if (seconds_since(start) > 10)
			return -1;
		nanosleep(&step, NULL);
	}
	return 0;
}

static int connect_quietly(void)
{
	qv_set_log_cb(drop_line, NULL);
	if (qv_init() != 0) {
		fprintf(stderr, "rss_probe: cannot connect to the module\n");
		return -1;
	}
	return 0;
}

static int figures(int width, int height, double seconds)
{
	const struct memory before = memory_now();
	if (connect_quietly() != 0)
		return 1;
	sleep_until(after(monotonic_now(), 1)); /* the reader waiting on an idle link */
	const struct memory idle = memory_now();
	if (start_video(width, height) != 0 || first_frame() != 0) {
		fprintf(stderr, "rss_probe: no video at %d x %d\n", width, height);
		qv_uninit();
		return 1;
	}
	const long first = atomic_load(&frames);
	sleep_until(after(monotonic_now(), seconds));
	const struct memory streaming = memory_now();
	const long counted = atomic_load(&frames) - first;
	stop_video();
	qv_uninit();
	const struct memory closed = memory_now();
	printf("=== rss_before_init_kib %ld\n", before.rss_kib);
	printf("=== rss_idle_kib %ld\n", idle.rss_kib);
	printf("=== rss_streaming_kib %ld\n", streaming.rss_kib);
	printf("=== hwm_streaming_kib %ld\n", streaming.hwm_kib);
	printf("=== rss_after_uninit_kib %ld\n", closed.rss_kib);
	printf("=== stream_fps %.1f\n", (double)counted / seconds);
	printf("=== stream_frame_bytes %ld\n", frame_bytes);
	printf("=== wrong_frames %ld\n", atomic_load(&wrong_frames));
	return atomic_load(&wrong_frames) == 0 ? 0 : 1;
}

/* m:ss */
static const char *clock_time(double seconds, char text[kClockText])
{
	const long s = (long)(seconds + 0.5);
	snprintf(text, kClockText, "%ld:%02ld", s / 60, s % 60);
	return text;
}

static int soak(int width, int height, double minutes, double interval, double warmup,
                long limit_kib)
{
	const int samples = (int)(60 * minutes / interval + 0.5);
	const int base_sample = warmup > interval ? (int)(warmup / interval + 1 - 1e-9) : 1;
	if (base_sample >= samples) {
		fprintf(stderr, "rss_probe: no sample after the warm-up and before the end\n");
		return 2;
	}
	if (connect_quietly() != 0)
		return 1;
	if (start_video(width, height) != 0 || first_frame() != 0) {
		fprintf(stderr, "rss_probe: no video at %d x %d\n", width, height);
		qv_uninit();
		return 1;
	}
	char t[kClockText], t2[kClockText];
	printf("rss-soak: %d x %d YUYV (%ld bytes a frame) at %d frames/s for %s, VmRSS every %g s\n",
	       width, height, frame_bytes, kFps, clock_time(60 * minutes, t), interval);
	printf("%8s %12s %10s\n", "time", "VmRSS KiB", "frames");
	const struct timespec start = monotonic_now();
	long base_kib = -1, base_frames = 0, last_kib = -1, last_frames = 0;
	int stalled = 0;
	for (int i = 1; i <= samples; i++) {
		sleep_until(after(start, i * interval));
		const long rss = memory_now().rss_kib;
		const long counted = atomic_load(&frames);
		stalled |= counted == last_frames;
		printf("%8s %12ld %10ld\n", clock_time(i * interval, t), rss, counted);
		fflush(stdout);
		if (i == base_sample) {
			base_kib = rss;
			base_frames = counted;
		}
		last_kib = rss;
		last_frames = counted;
	}
	stop_video();
	qv_uninit();
	const long wrong = atomic_load(&wrong_frames);
	const long growth = last_kib - base_kib;
	const int pass = growth <= limit_kib && !stalled && wrong == 0;
	printf("rss-soak: growth from %s to %s: %ld KiB over %ld frames (limit %ld KiB)%s%s: %s\n",
	       clock_time(base_sample * interval, t), clock_time(samples * interval, t2), growth,
	       last_frames - base_frames, limit_kib, stalled ? "; the stream stopped" : "",
	       wrong ? "; frames arrived cut" : "", pass ? "pass" : "FAIL");
	return pass ? 0 : 1;
}

static int resolution(const char *text, int *width, int *height)
{
	char end;
	return sscanf(text, "%dx%d%c", width, height, &end) == 2 && *width > 0 && *height > 0 ? 0
	                                                                                      : -1;
}

int main(int argc, char **argv)
{
	int width, height;
	if (argc == 4 && strcmp(argv[1], "figures") == 0 &&
	    resolution(argv[2], &width, &height) == 0 && atof(argv[3]) > 0)
		return figures(width, height, atof(argv[3]));
	if (argc == 7 && strcmp(argv[1], "soak") == 0 &&
	    resolution(argv[2], &width, &height) == 0 && atof(argv[3]) > 0 && atof(argv[4]) > 0)
		return soak(width, height, atof(argv[3]), atof(argv[4]), atof(argv[5]),
		            atol(argv[6]));
	fprintf(stderr,
	        "usage: %s figures WxH SECONDS\n"
	        "       %s soak WxH MINUTES INTERVAL WARMUP LIMIT_KIB\n",
	        argv[0], argv[0]);
	return 2;
}
