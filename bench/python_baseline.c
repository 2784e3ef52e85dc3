/* The C side of the Python package's benchmark (bench/python_bench.py): the
 * same work through libqv's C interface, run under the same qv-sim.
 *   python_baseline video SECONDS     frames/s delivered to a video callback
 *   python_baseline get_frame COUNT   seconds of each 8 MiB qv_get_frame
 * Prints "name value" lines; the library's own lines are dropped. */
#include <qv.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_long frames;

static void count_frame(const qv_frame *f, void *param)
{
	(void)f;
	(void)param;
	atomic_fetch_add(&frames, 1);
}

static void drop_line(const char *text, void *param)
{
	(void)text;
	(void)param;
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int configure(int width, int height, int fps)
{
	qv_camera_config c = { width, height, fps, 1 };
	return qv_set_camera_config(&c);
}

static int video(double seconds)
{
	if (configure(640, 480, 1000) != 0 || qv_register_video_frame_cb(count_frame, NULL) != 0 ||
	    qv_start_camera() != 0 || qv_start_camera_video() != 0)
		return 1;
	const double start = now();
	const long first = atomic_load(&frames);
	struct timespec step = { 0, 10 * 1000 * 1000 };
	while (now() - start < seconds)
		nanosleep(&step, NULL);
	const long counted = atomic_load(&frames) - first;
	const double elapsed = now() - start;
	qv_register_video_frame_cb(NULL, NULL);
	qv_stop_camera();
	printf("c_video_fps %.1f\n", (double)counted / elapsed);
	return 0;
}

static int get_frames(int count)
{
	if (configure(2048, 2048, 30) != 0) /* 8 MiB of YUYV */
		return 1;
	for (int i = 0; i < count; i++) {
		qv_frame f;
		const double start = now();
		if (qv_get_frame(&f) != 0 || f.size != 8 << 20)
			return 1;
		qv_release_frame(&f);
		printf("c_get_frame_s %.6f\n", now() - start);
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[1], "video") != 0 && strcmp(argv[1], "get_frame") != 0)) {
		fprintf(stderr, "usage: %s video SECONDS | get_frame COUNT\n", argv[0]);
		return 2;
	}
	qv_set_log_cb(drop_line, NULL);
	if (qv_init() != 0) {
		fprintf(stderr, "python_baseline: cannot connect\n");
		return 1;
	}
	const int status = strcmp(argv[1], "video") == 0 ? video(atof(argv[2]))
	                                                 : get_frames(atoi(argv[2]));
	configure(640, 480, 30);
	qv_uninit();
	return status;
}
