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
//
// CPU time per MB received (user + system, getrusage RUSAGE_THREAD) of the
// thread that reads, from the end of the first whole frame to the end of the
// last: the library's reader thread (sampled in the frame callback, which runs
// on it; it also handles libusb's events, so libusb's part is counted too) and
// the raw reader's thread (synchronous transfers, events handled on it). One
// side reads at a time and the rest of the process sleeps, so the threads'
// times hold all the reading work of each side. The raw reader reads into
// ordinary memory; the library where usbfs maps device memory for it (the
// bytes of the process's usbfs mappings during the library's blocks say
// whether it did).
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
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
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

// CPU seconds, user and system, that the calling thread has used so far.
double thread_cpu_seconds()
{
	rusage u{};
	getrusage(RUSAGE_THREAD, &u);
	auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
	return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Bytes of the process's mappings of usbfs device files: the device memory
// that the library's reader receives into.
double usbfs_mapped_bytes()
{
	std::ifstream maps("/proc/self/maps");
	double bytes = 0;
	for (std::string line; std::getline(maps, line);) {
		std::istringstream fields(line);
		std::string range, perms, offset, device, inode, path;
		fields >> range >> perms >> offset >> device >> inode >> path;
		if (path.rfind("/dev/bus/usb/", 0) != 0)
			continue;
		const size_t dash = range.find('-');
		bytes += double(std::stoull(range.substr(dash + 1), nullptr, 16) -
		                std::stoull(range.substr(0, dash), nullptr, 16));
	}
	return bytes;
}

struct Block {
	double bytes = 0;
	double seconds = 0;
	double cpu_bytes = 0;   // received while cpu_seconds were counted
	double cpu_seconds = 0; // of the reading thread
	double mbps() const { return bytes / seconds / 1e6; }
	double cpu_ms_per_mb() const { return cpu_seconds * 1e3 / (cpu_bytes / 1e6); }
};

std::atomic<uint64_t> g_frame_bytes{ 0 };

// The reader thread's CPU time and the bytes received, at the first frame of
// a block and at its latest.
struct ReaderSample {
	double cpu = 0;
	uint64_t bytes = 0;
};
std::mutex g_samples_lock;
ReaderSample g_first_sample, g_latest_sample;
bool g_sampled = false;

void on_frame(const qv_frame *f, void *)
{
	const uint64_t bytes =
	    g_frame_bytes.fetch_add(uint64_t(f->size), std::memory_order_relaxed) + f->size;
	const ReaderSample now{ thread_cpu_seconds(), bytes };
	std::lock_guard lock(g_samples_lock);
	if (!g_sampled)
		g_first_sample = now;
	g_sampled = true;
	g_latest_sample = now;
}

// The reader's CPU time and bytes from the block's first frame to its latest.
void take_reader_samples(Block &b)
{
	std::lock_guard lock(g_samples_lock);
	b.cpu_seconds = g_latest_sample.cpu - g_first_sample.cpu;
	b.cpu_bytes = double(g_latest_sample.bytes - g_first_sample.bytes);
	g_sampled = false;
}

// Starts the stand-in's stream through the library and leaves it running.
void start_stream()
{
	if (qv_init() != 0 || qv_start_camera() != 0 || qv_start_camera_video() != 0)
		fail("could not start the module's video");
	qv_uninit();
}

Block library_block(double *mapped_bytes)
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
	take_reader_samples(b);
	*mapped_bytes = usbfs_mapped_bytes();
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
	const double cpu = thread_cpu_seconds();
	auto start = Clock::now();
	while (Clock::now() - start < kBlock)
		b.bytes += raw.next_frame();
	b.seconds = seconds_since(start);
	b.cpu_seconds = thread_cpu_seconds() - cpu;
	b.cpu_bytes = b.bytes;
	return b;
}

void BM_UsbVideoThroughGadget(benchmark::State &state)
{
	static bool started = (start_stream(), true);
	(void)started;
	for (auto _ : state) {
		double cpu0 = gadget_cpu_seconds();
		double mapped = 0;
		Block lib = library_block(&mapped);
		double cpu1 = gadget_cpu_seconds();
		Block raw = raw_block();
		state.counters["lib_MBps"] = lib.mbps();
		state.counters["raw_MBps"] = raw.mbps();
		state.counters["ratio"] = lib.mbps() / raw.mbps();
		state.counters["lib_cpu_ms_per_MB"] = lib.cpu_ms_per_mb();
		state.counters["raw_cpu_ms_per_MB"] = raw.cpu_ms_per_mb();
		state.counters["cpu_ratio"] = lib.cpu_ms_per_mb() / raw.cpu_ms_per_mb();
		state.counters["lib_devmem_bytes"] = mapped;
		state.counters["gadget_cpu"] = cpu0 < 0 ? -1 : (cpu1 - cpu0) / lib.seconds;
	}
}
BENCHMARK(BM_UsbVideoThroughGadget)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
