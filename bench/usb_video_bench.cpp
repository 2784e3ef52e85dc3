// Video through a real kernel USB stack: libqv's frame rate against a raw
// libusb reader of the same gadget stream, in alternating blocks of the same
// run. Runs in the VM rig under qv-gadget, whose stand-in streams unpaced:
//
//   scripts/vm-usb.sh --build B -- qv-gadget --fps=1000 --
//       usb_video_bench --benchmark_out=/tmp/usb_video.json
//
// The raw reader makes the reads that the library's reader makes: a header
// read of 1024 bytes (the header is its own transfer), then the payload's
// exact size in place. The stream is started once, by the library, and left
// running; each block connects, joins the stream and measures whole frames.
// Counters: both rates in MB/s, their ratio, and the share of one CPU that
// the gadget process (qv-gadget) used during the library's blocks.
#include "qv.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBlock = std::chrono::seconds(2);
constexpr int kHeaderRead = 1024;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "usb_video_bench: %s\n", what);
	exit(1);
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds used so far by the process named qv-gadget, or -1.
double gadget_cpu_seconds()
{
	DIR *proc = opendir("/proc");
	if (!proc)
		return -1;
	double seconds = -1;
	while (dirent *e = readdir(proc)) {
		std::string dir = std::string("/proc/") + e->d_name;
		std::string comm;
		std::ifstream(dir + "/comm") >> comm;
		if (comm != "qv-gadget")
			continue;
		std::ifstream stat(dir + "/stat");
		std::string field;
		unsigned long utime = 0, stime = 0;
		// Fields 14 and 15; the name in field 2 has no spaces here.
		for (int i = 1; i <= 15 && stat >> field; i++) {
			if (i == 14)
				utime = std::stoul(field);
			if (i == 15)
				stime = std::stoul(field);
		}
		seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
		break;
	}
	closedir(proc);
	return seconds;
}

struct Block {
	double bytes = 0;
	double seconds = 0;
	double mbps() const { return bytes / seconds / 1e6; }
};

std::atomic<uint64_t> g_frame_bytes{ 0 };

void on_frame(const qv_frame *f, void *)
{
	g_frame_bytes.fetch_add(uint64_t(f->size), std::memory_order_relaxed);
}

// Starts the stand-in's stream through the library and leaves it running.
void start_stream()
{
	if (qv_init() != 0 || qv_start_camera() != 0 || qv_start_camera_video() != 0)
		fail("could not start the module's video");
	qv_uninit();
}

Block library_block()
{
	if (qv_init() != 0)
		fail("qv_init failed");
	qv_register_video_frame_cb(on_frame, nullptr);
	// The first frame after joining marks the start of the measurement.
	while (g_frame_bytes.load() == 0)
		std::this_thread::yield();
	uint64_t first = g_frame_bytes.load();
	auto start = Clock::now();
	while (Clock::now() - start < kBlock)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	Block b{ double(g_frame_bytes.load() - first), seconds_since(start) };
	qv_register_video_frame_cb(nullptr, nullptr);
	qv_uninit();
	g_frame_bytes = 0;
	return b;
}

class RawReader
{
public:
	RawReader() : payload_(SPP_MAX_DATA), stage_(kHeaderRead)
	{
		if (libusb_init(&ctx_) != 0)
			fail("libusb_init failed");
		dev_ = libusb_open_device_with_vid_pid(ctx_, QV_USB_VENDOR_ID, QV_USB_PRODUCT_ID);
		if (!dev_ || libusb_claim_interface(dev_, 0) != 0)
			fail("raw reader cannot open the module");
	}
	~RawReader()
	{
		libusb_release_interface(dev_, 0);
		libusb_close(dev_);
		libusb_exit(ctx_);
	}

	// The next video frame's payload size; skips transfers until a header.
	uint32_t next_frame()
	{
		for (;;) {
			int got = read(stage_.data(), kHeaderRead);
			spp_header h;
			if (got != SPP_HEADER_SIZE)
				continue;
			memcpy(&h, stage_.data(), sizeof h);
			if (h.magic != SPP_MAGIC || h.data_size > SPP_MAX_DATA)
				continue;
			uint32_t done = 0;
			while (done < h.data_size)
				done +=
				    uint32_t(read(payload_.data() + done, int(h.data_size - done)));
			if (h.msg_type == QV_IND_VIDEO_FRAME)
				return h.data_size;
		}
	}

private:
	int read(uint8_t *buf, int len)
	{
		int moved = 0;
		int r = libusb_bulk_transfer(dev_, 0x81, buf, len, &moved, SPP_READ_TIMEOUT_MS);
		if (r != 0 && r != LIBUSB_ERROR_TIMEOUT)
			fail("raw read failed");
		return moved;
	}

	libusb_context *ctx_ = nullptr;
	libusb_device_handle *dev_ = nullptr;
	std::vector<uint8_t> payload_;
	std::vector<uint8_t> stage_;
};

Block raw_block()
{
	RawReader raw;
	raw.next_frame();
	Block b;
	auto start = Clock::now();
	while (Clock::now() - start < kBlock)
		b.bytes += raw.next_frame();
	b.seconds = seconds_since(start);
	return b;
}

void BM_UsbVideoThroughGadget(benchmark::State &state)
{
	static bool started = (start_stream(), true);
	(void)started;
	for (auto _ : state) {
		double cpu0 = gadget_cpu_seconds();
		Block lib = library_block();
		double cpu1 = gadget_cpu_seconds();
		Block raw = raw_block();
		state.counters["lib_MBps"] = lib.mbps();
		state.counters["raw_MBps"] = raw.mbps();
		state.counters["ratio"] = lib.mbps() / raw.mbps();
		state.counters["gadget_cpu"] = cpu0 < 0 ? -1 : (cpu1 - cpu0) / lib.seconds;
	}
}
BENCHMARK(BM_UsbVideoThroughGadget)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
