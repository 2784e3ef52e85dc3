// Throughput and latency of libqv against raw baselines measured in the same
// run. Each benchmark measures one figure of the library together with its
// baselines: the raw side moves the same bytes over the same socket pair with
// the same transport calls, calling the link's read and write functions
// itself in the endpoint's pattern (a 16-byte header, then what is missing of
// the payload), while the library goes through its endpoint, reader thread
// and device API. A read gate parks the endpoint's reader while the raw side
// owns the host's end. The two sides run in alternating short blocks (see
// paired() below), and copy or checksum baselines that bound a figure run in
// the same blocks. Requests are the benchmark thread's own on both sides;
// streams (indications, video frames) are received on the raw side by a raw
// receiver thread on the endpoint reader's CPU, which counts the packets and
// wakes the benchmark thread at the last one, as the endpoint's reader and its
// callback do: both sides then receive on the same CPU with the same wake-ups,
// and differ only by what the endpoint does per packet.
//
// Two set-ups ("worlds") live for the whole run:
//   - protocol: a bare endpoint (qv_spp) and minimal peers, a responder and
//     a streamer thread. They send prebuilt packets and allocate nothing, so
//     the figures are the protocol's own; the stand-in's queue and sender
//     thread would add a thread hand-off per answer to both sides and hide
//     the endpoint's cost.
//   - device: the device API (qv_init through the link seam) and the real
//     module stand-in, which serves frame fetches and uploads to both the raw
//     client and the library. Video frames come from a minimal streamer over
//     the same link instead: the stand-in builds every frame's test pattern
//     anew and paces the stream at most 1000 fps, so its own cost, not the
//     library's, would set the rate.
//
// Threads are pinned, because where the scheduler puts them changes a round
// trip several-fold (in a virtual machine a wake-up on another CPU costs some
// 40 us, one on the same CPU a few). The placement models the real system, a
// host and a separate module: the benchmark thread and the endpoint's reader
// share the host's CPU, the peers (stand-in, responder, streamer) run on the
// module's CPU. So the raw side and the library receive on the same CPU, each
// request and each answer crosses CPUs alike for both, and what the library
// adds is its own work and its thread hand-off on the host.
// QV_BENCH_PLACEMENT=apart gives the reader a third CPU of its own (each
// hand-off to the caller then crosses CPUs too; the raw receiver moves with
// it); =none leaves placement to the scheduler. The threads run under
// SCHED_FIFO (see set_scheduling()), so that other processes on their CPUs
// wait until they sleep.
//
// scripts/bench.sh runs this binary and turns its JSON output into the
// report table; bench/report.py holds the definition of every ratio.

#include "alloc_hook.h"
#include "harness.h"
#include "module.h"
#include "qv.h"
#include "qv_api_internal.h"
#include "socket_link.h"
#include "spp_wire.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qv;
using namespace qv::bench;

constexpr uint32_t kBig = SPP_MAX_DATA; // 2 MiB, the largest packet
constexpr uint32_t kFrameBytes = 8u << 20;
constexpr int kFrameSide = 2048; // 2 x 2048 x 2048 bytes = 8 MiB
constexpr uint32_t kUploadBytes = 64u << 20;
constexpr int kVideoWidth = 640, kVideoHeight = 480;
constexpr uint32_t kVideoBytes = 2 * kVideoWidth * kVideoHeight; // 614400

// Message types of the protocol set-up; the peer knows them.
constexpr uint16_t kMsgPing = 0x100;   // empty answer
constexpr uint16_t kMsgBig = 0x101;    // 2 MiB answer
constexpr uint16_t kMsgStream = 0x102; // indications of 2 MiB
// An empty indication both endpoints ignore: it ends the reader's current
// read so that the read gate can park it.
constexpr uint16_t kMsgWake = 0x7FFF;

// Bytes that are not all alike, so that nothing can shortcut them.
std::vector<uint8_t> filler(size_t size, uint32_t seed)
{
	std::vector<uint8_t> v(size);
	uint32_t x = seed * 2654435761u + 1;
	for (auto &b : v) {
		x = x * 1664525u + 1013904223u;
		b = static_cast<uint8_t>(x >> 24);
	}
	return v;
}

// ---- Thread placement

enum Role { kCaller, kPeer, kReader };

class Placement
{
public:
	Placement()
	{
		const char *env = getenv("QV_BENCH_PLACEMENT");
		const std::string mode = env && *env ? env : "host-module";
		if (mode == "none")
			return;
		if (mode != "host-module" && mode != "apart")
			fail("QV_BENCH_PLACEMENT is host-module, apart or none");
		cpu_set_t allowed;
		if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
			return;
		std::vector<int> cpus;
		// From the highest CPU down: the lowest ones take most interrupts.
		for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--)
			if (CPU_ISSET(cpu, &allowed))
				cpus.push_back(cpu);
		auto nth = [&](size_t i) { return cpus[i % cpus.size()]; };
		cpu_[kCaller] = nth(0);
		cpu_[kPeer] = nth(1);
		cpu_[kReader] = mode == "apart" ? nth(2) : nth(0);
		pinned_ = true;
	}

	// Pins the calling thread; threads it creates inherit the CPU.
	void pin(Role role) const
	{
		if (!pinned_)
			return;
		cpu_set_t set;
		CPU_ZERO(&set);
		CPU_SET(cpu_[role], &set);
		pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
	}

	std::string describe() const
	{
		if (!pinned_)
			return "not pinned";
		return "benchmark thread on CPU " + std::to_string(cpu_[kCaller]) +
		       ", endpoint reader on CPU " + std::to_string(cpu_[kReader]) +
		       ", peers on CPU " + std::to_string(cpu_[kPeer]);
	}

private:
	bool pinned_ = false;
	int cpu_[3] = {};
};

const Placement &placement()
{
	static const Placement p;
	return p;
}

// ---- Scheduling
//
// Pinning keeps the benchmark's threads on their CPUs, but not other
// processes off them: when the machine's other CPUs are busy, the scheduler
// moves whatever else wants to run onto the benchmark's CPUs, where it takes
// slices of several milliseconds between the wake-ups of a block. Which side
// of a comparison that hits is chance, and the blocks' times spread
// five-fold. A real-time policy, which every thread of the run inherits, lets
// other processes run only while the benchmark's threads on that CPU all
// sleep, on both sides alike. QV_BENCH_SCHED=normal keeps the default policy;
// without the privilege the run stays with it and says so.
std::string set_scheduling()
{
	const char *env = getenv("QV_BENCH_SCHED");
	const std::string mode = env && *env ? env : "fifo";
	if (mode == "normal")
		return "normal";
	if (mode != "fifo")
		fail("QV_BENCH_SCHED is fifo or normal");
	constexpr int kPriority = 10;
	sched_param param{};
	param.sched_priority = kPriority;
	if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
		return std::string("normal (SCHED_FIFO refused: ") + strerror(errno) + ")";
	return "SCHED_FIFO " + std::to_string(kPriority);
}

// Creates a thread-owning object with its threads pinned to role's CPU.
template <typename T, typename... Args>
std::unique_ptr<T> start_on(Role role, Args &&...args)
{
	placement().pin(role);
	auto object = std::make_unique<T>(std::forward<Args>(args)...);
	placement().pin(kCaller);
	return object;
}

// An empty indication that ends the reader's current read.
void wake(const qv_spp_io &peer)
{
	write_packet(peer, make_header(SPP_KIND_IND, kMsgWake, 0, 0), nullptr);
}

// Discards what waits unread at a descriptor.
void drain(int fd)
{
	uint8_t buf[256];
	while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
	}
}

// Ends the endpoint's reader at once: the reader checks its stop flag only
// between reads, so empty indications keep its reads short until it is gone.
void stop_reader(const std::function<void()> &stop, const qv_spp_io &peer)
{
	std::atomic<bool> done{ false };
	std::thread waker([&] {
		while (!done.load()) {
			wake(peer);
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	});
	stop();
	done.store(true);
	waker.join();
}

// The host's end of a link and its three readers, one at a time: the
// benchmark thread itself (raw requests), the raw receiver (raw streams) or
// the endpoint's reader behind its gate.
class HostEnd
{
public:
	explicit HostEnd(const sim::SocketLink &link) : link_(link) {}
	HostEnd(const HostEnd &) = delete;
	HostEnd &operator=(const HostEnd &) = delete;

	const qv_spp_io &endpoint_io() const { return gate_.io(); }

	// Starts the raw receiver of the stream of msg_type (packets of size
	// bytes) on the reader's CPU, where the endpoint receives.
	void start_receiver(uint16_t msg_type, uint32_t size)
	{
		receiver_ = start_on<RawReceiver>(kReader, link_.host(), msg_type, size);
	}
	RawReceiver &receiver() { return *receiver_; }

	void to_caller() { close_readers(); }
	void to_receiver()
	{
		close_readers();
		receiver_->gate().open();
	}
	void to_endpoint()
	{
		close_readers();
		gate_.open();
	}
	// Ends the raw receiver, before the endpoint's reader is stopped.
	void to_endpoint_alone()
	{
		receiver_.reset();
		gate_.open();
	}

private:
	void close_readers()
	{
		const auto wake_reader = [this] { wake(link_.module()); };
		const auto drain_host = [this] { drain(link_.host_fd()); };
		gate_.close(wake_reader, drain_host);
		if (receiver_)
			receiver_->gate().close(wake_reader, drain_host);
	}

	const sim::SocketLink &link_;
	ReadGate gate_{ link_.host() };
	std::unique_ptr<RawReceiver> receiver_;
};

// ---- The protocol set-up

class ProtocolWorld
{
public:
	ProtocolWorld()
	{
		responder_ = start_on<Responder>(kPeer, link_.module(),
		                                 [this](const qv_spp_io &io, const spp_header &h,
		                                        const uint8_t *) { answer(io, h); });
		streamer_ = start_on<Streamer>(kPeer, link_.module());
		placement().pin(kReader);
		spp_ = qv_spp_init(&host_end_.endpoint_io(), nullptr);
		placement().pin(kCaller);
		if (!spp_)
			fail("qv_spp_init failed");
		qv_spp_register_ind_cb(spp_, on_indication, this);
		host_end_.start_receiver(kMsgStream, kBig);
	}
	~ProtocolWorld()
	{
		host_end_.to_endpoint_alone();
		stop_reader([this] { qv_spp_uninit(spp_); }, link_.module());
	}

	// Who owns the host's end: the benchmark thread, the raw receiver or
	// the endpoint.
	void raw() { host_end_.to_caller(); }
	void raw_receiver() { host_end_.to_receiver(); }
	void library() { host_end_.to_endpoint(); }

	qv_spp *spp() const { return spp_; }
	const qv_spp_io &host() const { return link_.host(); }
	Streamer &streamer() { return *streamer_; }
	RawReceiver &receiver() { return host_end_.receiver(); }
	const uint8_t *payload() const { return payload_.data(); }

	Arrivals indications;
	std::atomic<bool> bad_indication{ false };

private:
	static void on_indication(void *ctx, uint16_t msg_type, uint32_t, uint8_t *, uint32_t size)
	{
		auto *w = static_cast<ProtocolWorld *>(ctx);
		if (msg_type != kMsgStream)
			return;
		if (size != kBig)
			w->bad_indication.store(true);
		w->indications.arrived();
	}

	void answer(const qv_spp_io &io, const spp_header &h)
	{
		if (h.msg_type == kMsgPing)
			write_packet(io, rsp_ping_, nullptr);
		else if (h.msg_type == kMsgBig)
			write_packet(io, rsp_big_, payload_.data());
	}

	sim::SocketLink link_;
	HostEnd host_end_{ link_ };
	const std::vector<uint8_t> payload_ = filler(kBig, 1);
	const spp_header rsp_ping_ = make_header(SPP_KIND_RSP, kMsgPing, 0, 0);
	const spp_header rsp_big_ = make_header(SPP_KIND_RSP, kMsgBig, 0, kBig);
	std::unique_ptr<Responder> responder_;
	std::unique_ptr<Streamer> streamer_;
	qv_spp *spp_ = nullptr;
};

// ---- The device set-up

int link_open()
{
	return 0;
}

int link_close()
{
	return 0;
}

class DeviceWorld
{
public:
	DeviceWorld()
	{
		module_ = start_on<sim::Module>(kPeer, link_.module());
		streamer_ = start_on<Streamer>(kPeer, link_.module());
		// The recorder's copies of payloads are a test aid, not module work.
		module_->set_record_limit(0);
		seam_ = { link_open, link_close, host_end_.endpoint_io() };
		set_link(&seam_);
		placement().pin(kReader);
		int r = qv_init();
		placement().pin(kCaller);
		if (r != 0)
			fail("qv_init failed");
		qv_camera_config config{ kFrameSide, kFrameSide, 30, 1 };
		if (qv_set_camera_config(&config) != 0)
			fail("frame size not accepted");
		qv_register_video_frame_cb(on_video_frame, this);
		// The stand-in builds its frame once, on the first fetch.
		qv_frame f{};
		if (qv_get_frame(&f) != 0 || f.size != int32_t(kFrameBytes))
			fail("frame fetch failed");
		qv_release_frame(&f);
		make_upload_file();
		host_end_.start_receiver(QV_IND_VIDEO_FRAME, kVideoBytes);
	}
	~DeviceWorld()
	{
		host_end_.to_endpoint_alone();
		stop_reader([] { qv_uninit(); }, link_.module());
		set_link(nullptr);
		module_.reset();
		unlink(upload_path_.c_str());
	}

	// Who owns the host's end: the benchmark thread, the raw receiver or
	// the endpoint.
	void raw() { host_end_.to_caller(); }
	void raw_receiver() { host_end_.to_receiver(); }
	void library() { host_end_.to_endpoint(); }

	const qv_spp_io &host() const { return link_.host(); }
	Streamer &streamer() { return *streamer_; }
	RawReceiver &receiver() { return host_end_.receiver(); }
	const uint8_t *video() const { return video_.data(); }
	const uint8_t *chunk() const { return chunk_.data(); }
	uint32_t upload_sum() const { return upload_sum_; }
	const char *upload_path() const { return upload_path_.c_str(); }

	Arrivals frames;
	std::atomic<bool> bad_frame{ false };

private:
	static void on_video_frame(const qv_frame *f, void *param)
	{
		auto *w = static_cast<DeviceWorld *>(param);
		if (f->size != int32_t(kVideoBytes) || f->width != kVideoWidth ||
		    f->height != kVideoHeight)
			w->bad_frame.store(true);
		w->frames.arrived();
	}

	// The 64 MiB file: the same 2 MiB chunk throughout, so that the raw
	// upload sends exactly the file's bytes from memory.
	void make_upload_file()
	{
		const char *dir = getenv("TMPDIR");
		std::string path =
		    std::string(dir && *dir ? dir : "/tmp") + "/qv_bench_upload_XXXXXX";
		int fd = mkstemp(path.data());
		if (fd < 0)
			fail("cannot create the upload file");
		for (uint32_t done = 0; done < kUploadBytes; done += kBig)
			if (write(fd, chunk_.data(), kBig) != ssize_t(kBig))
				fail("cannot write the upload file");
		close(fd);
		upload_path_ = path;
		upload_sum_ = sim::checksum_of(chunk_) * (kUploadBytes / kBig);
	}

	sim::SocketLink link_;
	HostEnd host_end_{ link_ };
	Link seam_{};
	std::unique_ptr<sim::Module> module_;
	std::unique_ptr<Streamer> streamer_;
	const std::vector<uint8_t> video_ = sim::test_pattern(kVideoWidth, kVideoHeight);
	const std::vector<uint8_t> chunk_ = filler(kBig, 2);
	std::string upload_path_;
	uint32_t upload_sum_ = 0;
};

std::unique_ptr<ProtocolWorld> g_protocol;
std::unique_ptr<DeviceWorld> g_device;

ProtocolWorld &protocol()
{
	if (!g_protocol)
		g_protocol = std::make_unique<ProtocolWorld>();
	return *g_protocol;
}

DeviceWorld &device()
{
	if (!g_device)
		g_device = std::make_unique<DeviceWorld>();
	return *g_device;
}

// ---- Paired measurement
//
// Each benchmark below measures the library and its baselines in alternating
// short blocks within every iteration (the order flips each iteration), and
// reports each side's rate and their ratio as counters. A load on the machine
// that comes and goes then falls on both sides alike, where two benchmarks
// run one after the other would each catch a different part of it. The rate
// of a side is that of its median block: a block that another process
// preempted, or a wake-up that found its CPU asleep, is an outlier of either
// side, and the median leaves it out of both, where a mean would charge it to
// whichever side it happened to hit.

using Clock = std::chrono::steady_clock;

struct Part {
	std::string name;             // counter prefix
	double bytes;                 // payload bytes per operation (0: count operations)
	std::function<void()> enter;  // untimed: who owns the host's end
	std::function<void(int)> run; // timed: n operations
	std::vector<double> blocks{}; // seconds of each block
};

double median_of(std::vector<double> v)
{
	const size_t mid = v.size() / 2;
	std::nth_element(v.begin(), v.begin() + mid, v.end());
	if (v.size() % 2)
		return v[mid];
	return (v[mid] + *std::max_element(v.begin(), v.begin() + mid)) / 2;
}

// The library and its raw side come first and last in a list of parts, other
// baselines between them: as the order flips each iteration, each of the two
// then follows itself once and a baseline once in every two iterations. With
// one of them in the middle, the other would follow itself every second time,
// with its buffers still in the cache (an 8 MiB frame fetch measured 0.88 of
// raw so, 0.98 with the order fixed).
//
// Runs every part for `ops` operations per iteration and sets the counters
// NAME_GBps (or NAME_us per operation when bytes is 0) for each part, from
// its median block. Returns the parts with their blocks' times.
std::vector<Part> paired(benchmark::State &state, int ops, std::vector<Part> parts)
{
	for (Part &p : parts)
		p.blocks.reserve(static_cast<size_t>(std::min<int64_t>(state.max_iterations, 1 << 16)));
	bool forward = true;
	for (auto _ : state) {
		double total = 0;
		for (size_t k = 0; k < parts.size(); k++) {
			Part &p = parts[forward ? k : parts.size() - 1 - k];
			p.enter();
			const auto t0 = Clock::now();
			p.run(ops);
			const double s = std::chrono::duration<double>(Clock::now() - t0).count();
			p.blocks.push_back(s);
			total += s;
		}
		forward = !forward;
		state.SetIterationTime(total);
	}
	for (const Part &p : parts) {
		if (p.blocks.empty())
			continue;
		const double block = median_of(p.blocks);
		if (p.bytes > 0)
			state.counters[p.name + "_GBps"] = p.bytes * ops / block / 1e9;
		else
			state.counters[p.name + "_us"] = block / ops * 1e6;
	}
	return parts;
}

// The median over the iterations of f(t), t the seconds of each part's block
// of one iteration, in the parts' order. The blocks of one iteration ran one
// after the other, so a ratio of theirs compares the sides under the same
// conditions, where the ratio of two medians could pair a block of one
// minute with one of another.
double per_iteration(const std::vector<Part> &parts,
                     const std::function<double(const std::vector<double> &t)> &f)
{
	std::vector<double> values, t(parts.size());
	for (size_t i = 0; i < parts.front().blocks.size(); i++) {
		for (size_t k = 0; k < parts.size(); k++)
			t[k] = parts[k].blocks[i];
		values.push_back(f(t));
	}
	return median_of(values);
}

// The ratio of the rates of parts a and b (same bytes or operations per block).
double rate_ratio(const std::vector<Part> &parts, size_t a, size_t b)
{
	return per_iteration(parts, [&](const std::vector<double> &t) { return t[b] / t[a]; });
}

double counter(const benchmark::State &state, const std::string &name)
{
	return state.counters.at(name).value;
}

void nothing()
{
}

// ---- Baselines: copies, the checksum, the file read

void *(*volatile g_memcpy)(void *, const void *, size_t) = memcpy;

// 2 MiB copies, as the endpoint copies a packet into the caller's record.
struct Copy2MiB {
	std::vector<uint8_t> src = filler(kBig, 3), dst = std::vector<uint8_t>(kBig);
	void operator()(int n)
	{
		for (int i = 0; i < n; i++)
			g_memcpy(dst.data(), src.data(), kBig);
		benchmark::ClobberMemory();
	}
};

// Four 2 MiB copies into an 8 MiB buffer, as a fetched frame's packets are
// copied into the frame.
struct CopyFrame {
	std::vector<uint8_t> src = filler(kBig, 4), dst = std::vector<uint8_t>(kFrameBytes);
	void operator()(int n)
	{
		for (int i = 0; i < n; i++)
			for (uint32_t at = 0; at < kFrameBytes; at += kBig)
				g_memcpy(dst.data() + at, src.data(), kBig);
		benchmark::ClobberMemory();
	}
};

// The upload checksum over 2 MiB chunks.
struct Sum2MiB {
	std::vector<uint8_t> src = filler(kBig, 5);
	void operator()(int n)
	{
		for (int i = 0; i < n; i++) {
			uint32_t sum = calculate_checksum(src.data(), kBig);
			benchmark::DoNotOptimize(sum);
		}
	}
};

// Reading the upload file as the upload does: fread of 2 MiB chunks until
// the end of the file.
void read_file(const char *path, int n)
{
	std::vector<uint8_t> buf(kBig);
	for (int i = 0; i < n; i++) {
		FILE *file = fopen(path, "rb");
		if (!file)
			fail("cannot open the upload file");
		size_t total = 0;
		while (!feof(file))
			total += fread(buf.data(), 1, kBig, file);
		fclose(file);
		if (total != kUploadBytes)
			fail("short upload file");
	}
}

void BM_checksum_vs_memcpy(benchmark::State &state)
{
	Copy2MiB copy;
	Sum2MiB sum;
	const auto parts = paired(state, 16,
	                          { { "checksum", kBig, nothing, std::ref(sum) },
	                            { "memcpy", kBig, nothing, std::ref(copy) } });
	state.counters["ratio"] = rate_ratio(parts, 0, 1);
}

// ---- Protocol: round trip of a 16-byte request

void raw_roundtrip(ProtocolWorld &w, int n)
{
	const spp_header req = make_header(SPP_KIND_REQ, kMsgPing, 0, 0);
	for (int i = 0; i < n; i++) {
		write_packet(w.host(), req, nullptr);
		spp_header rsp;
		read_exact(w.host(), &rsp, sizeof(rsp));
		if (rsp.msg_type != kMsgPing)
			fail("raw round trip: wrong answer");
	}
}

void spp_roundtrip(ProtocolWorld &w, int n)
{
	for (int i = 0; i < n; i++) {
		qv_spp_rsp rsp{ nullptr, 0, 0, 0, 0 };
		if (qv_spp_send_req(w.spp(), kMsgPing, 0, nullptr, 0, QV_REQ_TIMEOUT_MS, &rsp) != 0)
			fail("round trip failed");
	}
}

// Allocations of the library's parts, per packet it sent or received.
struct Allocations {
	uint64_t count = 0, packets = 0;
	// Wraps run so that its allocations are counted, at packets_per_op each.
	std::function<void(int)> counted(std::function<void(int)> run, int packets_per_op)
	{
		return [this, run = std::move(run), packets_per_op](int n) {
			const uint64_t before = qv_bench_allocations();
			run(n);
			count += qv_bench_allocations() - before;
			packets += uint64_t(n) * packets_per_op;
		};
	}
	void report(benchmark::State &state) const
	{
		state.counters["allocs_per_packet"] =
		    packets ? double(count) / double(packets) : 0.0;
	}
};

void BM_roundtrip(benchmark::State &state)
{
	ProtocolWorld &w = protocol();
	Allocations allocs;
	const auto parts =
	    paired(state, 32,
	           { { "raw", 0, [&] { w.raw(); }, [&](int n) { raw_roundtrip(w, n); } },
	             // Two packets per round trip: the request and its answer.
	             { "lib", 0, [&] { w.library(); },
	               allocs.counted([&](int n) { spp_roundtrip(w, n); }, 2) } });
	// Time per round trip, the library's over the raw one's.
	state.counters["ratio"] = rate_ratio(parts, 0, 1);
	allocs.report(state);
}

// ---- Protocol: a 2 MiB answer copied into the caller's record

void raw_response(ProtocolWorld &w, std::vector<uint8_t> &record, int n)
{
	const spp_header req = make_header(SPP_KIND_REQ, kMsgBig, 0, 0);
	for (int i = 0; i < n; i++) {
		write_packet(w.host(), req, nullptr);
		spp_header rsp = read_packet(w.host(), record.data());
		if (rsp.msg_type != kMsgBig || rsp.data_size != kBig)
			fail("raw response: wrong answer");
	}
}

void spp_response(ProtocolWorld &w, std::vector<uint8_t> &record, int n)
{
	for (int i = 0; i < n; i++) {
		qv_spp_rsp rsp{ record.data(), kBig, 0, 0, 0 };
		if (qv_spp_send_req(w.spp(), kMsgBig, 0, nullptr, 0, QV_REQ_TIMEOUT_MS, &rsp) !=
		        0 ||
		    rsp.filled != kBig)
			fail("copied response failed");
	}
}

void BM_response_2MiB(benchmark::State &state)
{
	ProtocolWorld &w = protocol();
	std::vector<uint8_t> raw_record(kBig), record(kBig);
	Copy2MiB copy;
	Allocations allocs;
	const auto parts = paired(
	    state, 4,
	    { { "raw", kBig, [&] { w.raw(); }, [&](int n) { raw_response(w, raw_record, n); } },
	      { "memcpy", kBig, nothing, std::ref(copy) },
	      { "lib", kBig, [&] { w.library(); },
	        allocs.counted([&](int n) { spp_response(w, record, n); }, 2) } });
	if (memcmp(record.data(), w.payload(), kBig) != 0)
		fail("copied response: wrong bytes");
	state.counters["ratio"] = rate_ratio(parts, 2, 0);
	allocs.report(state);
}

// ---- Protocol: 2 MiB indications handed over without a copy

// The raw receiver takes the stream on the reader's CPU and the benchmark
// thread waits for its last packet, as it waits for the endpoint's.
void raw_indications(ProtocolWorld &w, int n)
{
	w.receiver().packets.expect(n);
	w.streamer().start(n, make_header(SPP_KIND_IND, kMsgStream, 0, kBig), w.payload());
	w.receiver().packets.wait();
	w.streamer().wait_done();
	if (w.receiver().bad_packet())
		fail("raw indication: wrong size");
}

void spp_indications(ProtocolWorld &w, int n)
{
	w.indications.expect(n);
	w.streamer().start(n, make_header(SPP_KIND_IND, kMsgStream, 0, kBig), w.payload());
	w.indications.wait();
	w.streamer().wait_done();
	if (w.bad_indication.load())
		fail("indication: wrong size");
}

void BM_indication_2MiB(benchmark::State &state)
{
	ProtocolWorld &w = protocol();
	Allocations allocs;
	const auto parts = paired(
	    state, 8,
	    { { "raw", kBig, [&] { w.raw_receiver(); }, [&](int n) { raw_indications(w, n); } },
	      { "lib", kBig, [&] { w.library(); },
	        allocs.counted([&](int n) { spp_indications(w, n); }, 1) } });
	state.counters["ratio"] = rate_ratio(parts, 1, 0);
	allocs.report(state);
}

// ---- Device API: an 8 MiB frame fetch from the stand-in

void raw_frames(DeviceWorld &w, std::vector<uint8_t> &frame, int n)
{
	uint8_t info[sizeof(qv_frame_info)];
	const spp_header ask_info = make_header(SPP_KIND_REQ, QV_MSG_GET_FRAME, 0, 0);
	const spp_header ask_data =
	    make_header(SPP_KIND_REQ, QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG, 0);
	for (int i = 0; i < n; i++) {
		write_packet(w.host(), ask_info, nullptr);
		spp_header h = read_packet(w.host(), info);
		if (h.data_size != sizeof(qv_frame_info))
			fail("raw frame: wrong description");
		write_packet(w.host(), ask_data, nullptr);
		uint32_t got = 0;
		do {
			read_exact(w.host(), &h, sizeof(h));
			if (!header_acceptable(h) || got + h.data_size > kFrameBytes)
				fail("raw frame: bad packet");
			read_exact(w.host(), frame.data() + got, h.data_size);
			got += h.data_size;
		} while (header_more(h));
		if (got != kFrameBytes)
			fail("raw frame: wrong size");
	}
}

void api_frames(int n)
{
	for (int i = 0; i < n; i++) {
		qv_frame f{};
		if (qv_get_frame(&f) != 0 || f.size != int32_t(kFrameBytes))
			fail("frame fetch failed");
		qv_release_frame(&f);
	}
}

void BM_frame_8MiB(benchmark::State &state)
{
	DeviceWorld &w = device();
	std::vector<uint8_t> frame(kFrameBytes);
	CopyFrame copy;
	const auto parts = paired(
	    state, 2,
	    { { "raw", kFrameBytes, [&] { w.raw(); }, [&](int n) { raw_frames(w, frame, n); } },
	      { "memcpy", kFrameBytes, nothing, std::ref(copy) },
	      { "lib", kFrameBytes, [&] { w.library(); }, api_frames } });
	state.counters["ratio"] = rate_ratio(parts, 2, 0);
}

// ---- Device API: a 64 MiB upload to the stand-in, checksum included

void raw_uploads(DeviceWorld &w, int n)
{
	uint8_t answer[SPP_HEADER_SIZE];
	const uint32_t size = kUploadBytes, sum = w.upload_sum();
	const uint16_t type = QV_MSG_UPDATE_MODEL;
	for (int i = 0; i < n; i++) {
		write_packet(w.host(),
		             make_header(SPP_KIND_REQ, type, uint32_t(QV_UPLOAD_ARG_START), 4),
		             &size);
		if (read_packet(w.host(), answer).arg != 0)
			fail("raw upload refused");
		// The packets of the library's upload: every chunk, then the empty
		// one its reader loop sends when it meets the end of the file.
		for (uint32_t at = 0; at < kUploadBytes; at += kBig)
			write_packet(w.host(), make_header(SPP_KIND_REQ, type, at, kBig),
			             w.chunk());
		write_packet(w.host(), make_header(SPP_KIND_REQ, type, kUploadBytes, 0), nullptr);
		write_packet(w.host(),
		             make_header(SPP_KIND_REQ, type, uint32_t(QV_UPLOAD_ARG_END), 4), &sum);
		if (read_packet(w.host(), answer).arg != 0)
			fail("raw upload: bad verdict");
	}
}

void api_uploads(DeviceWorld &w, int n)
{
	for (int i = 0; i < n; i++)
		if (qv_update_model(w.upload_path()) != 0)
			fail("upload failed");
}

void BM_upload_64MiB(benchmark::State &state)
{
	DeviceWorld &w = device();
	Sum2MiB sum;
	const auto parts = paired(
	    state, 1,
	    { { "raw", kUploadBytes, [&] { w.raw(); }, [&](int n) { raw_uploads(w, n); } },
	      { "read", kUploadBytes, nothing, [&](int n) { read_file(w.upload_path(), n); } },
	      { "checksum", kUploadBytes, nothing,
	        [&](int n) { sum(n * int(kUploadBytes / kBig)); } },
	      { "lib", kUploadBytes, [&] { w.library(); }, [&](int n) { api_uploads(w, n); } } });
	state.counters["ratio"] = rate_ratio(parts, 3, 0);
	// The upload reads, sums and sends each chunk in turn on one thread: its
	// time is at least the sum of the three.
	const auto bound_time = [](const std::vector<double> &t) { return t[0] + t[1] + t[2]; };
	state.counters["of_bound"] =
	    per_iteration(parts, [&](const std::vector<double> &t) { return bound_time(t) / t[3]; });
	state.counters["bound_GBps"] = kUploadBytes / per_iteration(parts, bound_time) / 1e9;
}

// ---- Device API: 614400-byte video frames dispatched to a callback

// As raw_indications: the raw receiver on the reader's CPU.
void raw_video(DeviceWorld &w, int n)
{
	const uint32_t arg = uint32_t(kVideoWidth) << 16 | kVideoHeight;
	w.receiver().packets.expect(n);
	w.streamer().start(n, make_header(SPP_KIND_IND, QV_IND_VIDEO_FRAME, arg, kVideoBytes),
	                   w.video());
	w.receiver().packets.wait();
	w.streamer().wait_done();
	if (w.receiver().bad_packet())
		fail("raw video: wrong packet");
}

void api_video(DeviceWorld &w, int n)
{
	const uint32_t arg = uint32_t(kVideoWidth) << 16 | kVideoHeight;
	w.frames.expect(n);
	w.streamer().start(n, make_header(SPP_KIND_IND, QV_IND_VIDEO_FRAME, arg, kVideoBytes),
	                   w.video());
	w.frames.wait();
	w.streamer().wait_done();
	if (w.bad_frame.load())
		fail("video frame: wrong description");
}

void BM_video_frames(benchmark::State &state)
{
	DeviceWorld &w = device();
	Allocations allocs;
	const auto parts =
	    paired(state, 32,
	           { { "raw", 0, [&] { w.raw_receiver(); }, [&](int n) { raw_video(w, n); } },
	             { "lib", 0, [&] { w.library(); },
	               allocs.counted([&](int n) { api_video(w, n); }, 1) } });
	state.counters["raw_fps"] = 1e6 / counter(state, "raw_us");
	state.counters["lib_fps"] = 1e6 / counter(state, "lib_us");
	state.counters["ratio"] = rate_ratio(parts, 1, 0);
	allocs.report(state);
}

} // namespace

BENCHMARK(BM_checksum_vs_memcpy)->UseManualTime();
BENCHMARK(BM_roundtrip)->UseManualTime();
BENCHMARK(BM_response_2MiB)->UseManualTime();
BENCHMARK(BM_indication_2MiB)->UseManualTime();
BENCHMARK(BM_frame_8MiB)->UseManualTime();
BENCHMARK(BM_upload_64MiB)->UseManualTime();
BENCHMARK(BM_video_frames)->UseManualTime();

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	// Before any thread starts, so that all inherit the policy.
	benchmark::AddCustomContext("qv_scheduling", set_scheduling());
	placement().pin(kCaller);
	benchmark::AddCustomContext("qv_threads", placement().describe());
	benchmark::RunSpecifiedBenchmarks();
	g_device.reset();
	g_protocol.reset();
	benchmark::Shutdown();
	return 0;
}
