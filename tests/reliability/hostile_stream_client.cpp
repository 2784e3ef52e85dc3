// An application for the hostile-stream exit test: it registers every
// callback and the log hook, connects CYCLES times and in each connection
// streams ROUNDS times (camera and video on until three whole frames have
// come, camera off), disconnects, and returns from main, so that the
// library's teardown and the process's exit run after what the module sent.
//
// usage: hostile_stream_client ROUNDS CYCLES
// Exit status: 0 done; 3 qv_init failed (another program holds the module);
// 4 qv_uninit failed; 5 no whole frames within 20 s; 2 usage. A signal means
// a crash. At the end it prints its counts on standard output, "NAME N" each.
#include "qv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// The stand-in's default frame: 640 x 480 YUYV.
constexpr int32_t kWholeFrameBytes = 640 * 480 * 2;
constexpr auto kFrameWait = std::chrono::seconds(20);

std::mutex g_mu;
std::condition_variable g_frame_came;
long g_whole_frames = 0; // guarded by g_mu

std::atomic<long> g_frames{ 0 }, g_boxes{ 0 }, g_box_data{ 0 }, g_markers{ 0 }, g_lines{ 0 };
// What only the hostile writes send: frames whose size is not that of their
// geometry, and box data without bytes.
std::atomic<long> g_lying_frames{ 0 }, g_empty_box_data{ 0 };

// Every callback reads all it is given, so that a payload pointer or size
// that does not hold shows as a fault here.
unsigned g_sink = 0;

void on_frame(const qv_frame *f, void *)
{
	for (int32_t i = 0; i < f->size; i += 4096)
		g_sink += f->data[i];
	g_frames++;
	if (int64_t(f->width) * f->height * 2 != f->size)
		g_lying_frames++;
	if (f->size != kWholeFrameBytes)
		return;
	std::lock_guard lock(g_mu);
	g_whole_frames++;
	g_frame_came.notify_all();
}

void on_box(const uint8_t *data, void *)
{
	g_sink += data[0];
	g_boxes++;
}

void on_box_data(int, const uint8_t *data, uint32_t size, void *)
{
	for (uint32_t i = 0; i < size; i++)
		g_sink += data[i];
	g_box_data++;
	if (size == 0)
		g_empty_box_data++;
}

void on_marker(uint32_t, void *)
{
	g_markers++;
}

void on_log(const char *text, void *)
{
	g_sink += static_cast<unsigned char>(text[0]);
	g_lines++;
}

void on_link_lost(int code, void *)
{
	fprintf(stderr, "link lost: %d\n", code);
}

void register_everything()
{
	qv_set_log_cb(on_log, nullptr);
	qv_register_video_frame_cb(on_frame, nullptr);
	qv_register_box_device_cb(on_box, nullptr);
	qv_register_second_box_device_cb(on_box, nullptr);
	qv_register_box_data_cb(on_box_data, nullptr);
	qv_register_marker_cb(on_marker, nullptr);
	qv_register_link_lost_cb(on_link_lost, nullptr);
}

// Camera and video on until three more whole frames have come; false when
// they did not come in time.
bool stream_round()
{
	long start;
	{
		std::lock_guard lock(g_mu);
		start = g_whole_frames;
	}
	qv_start_camera();
	qv_start_camera_video();
	std::unique_lock lock(g_mu);
	const bool came =
	    g_frame_came.wait_for(lock, kFrameWait, [&] { return g_whole_frames >= start + 3; });
	lock.unlock();
	qv_stop_camera();
	return came;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	const int rounds = atoi(argv[1]);
	const int cycles = atoi(argv[2]);
	register_everything();
	for (int c = 0; c < cycles; c++) {
		if (qv_init() != 0)
			return 3;
		for (int r = 0; r < rounds; r++)
			if (!stream_round()) {
				qv_uninit();
				return 5;
			}
		if (qv_uninit() != 0)
			return 4;
	}
	printf("frames %ld lying_frames %ld boxes %ld box_data %ld empty_box_data %ld markers %ld "
	       "lines %ld\n",
	       g_frames.load(), g_lying_frames.load(), g_boxes.load(), g_box_data.load(),
	       g_empty_box_data.load(), g_markers.load(), g_lines.load());
	return 0;
}
