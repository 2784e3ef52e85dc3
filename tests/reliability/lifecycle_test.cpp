// Connect and disconnect cycles through real libusb and the emulated USB
// device: every cycle opens libusb, the device and the reader thread, and
// closes them again. The count is QV_LIFECYCLE_CYCLES (default 100);
// scripts/lifecycle.sh runs 1,000.
#include "raw_peer.h"
#include "resources.h"
#include "link_rig.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

// A message type the library never asks for: its answers are dropped
// silently, whichever session reads them.
constexpr uint16_t kUnasked = 0x7FFF;

// While on, the module sends an unasked-for answer every millisecond, so
// that the library's reader finishes its current read soon after a
// disconnect asks it to stop instead of waiting out its read time-out.
class Chatter
{
public:
	explicit Chatter(qv::sim::Module &module) : module_(module), thread_([this] { run(); }) {}
	~Chatter()
	{
		{
			std::lock_guard lock(mu_);
			quit_ = true;
		}
		cv_.notify_all();
		thread_.join();
	}
	void start()
	{
		std::lock_guard lock(mu_);
		on_ = true;
		cv_.notify_all();
	}
	// Returns once nothing more is being sent.
	void stop()
	{
		std::unique_lock lock(mu_);
		on_ = false;
		cv_.notify_all();
		cv_.wait(lock, [&] { return !sending_; });
	}

private:
	void run()
	{
		const auto packet = packet_bytes(SPP_KIND_RSP, 0, kUnasked, 0);
		std::unique_lock lock(mu_);
		for (;;) {
			cv_.wait(lock, [&] { return quit_ || on_; });
			if (quit_)
				return;
			sending_ = true;
			lock.unlock();
			module_.inject(packet);
			lock.lock();
			sending_ = false;
			cv_.notify_all();
			cv_.wait_for(lock, 1ms, [&] { return quit_ || !on_; });
		}
	}

	qv::sim::Module &module_;
	std::mutex mu_;
	std::condition_variable cv_;
	bool on_ = false, sending_ = false, quit_ = false;
	std::thread thread_;
};

constexpr int64_t kRssSlackKb = 4096;

} // namespace

TEST_F(LinkRig, ConnectDisconnectCyclesLeaveNoDescriptorsThreadsOrMemoryBehind)
{
	const uint64_t cycles = count_from_env("QV_LIFECYCLE_CYCLES", 100);
	const uint64_t warm_up = std::max<uint64_t>(cycles / 10, 1);
	plug();
	StdoutCapture out;
	Chatter chatter(module());
	const Resources before = sample_resources();
	Resources warm;
	const auto start = std::chrono::steady_clock::now();
	for (uint64_t i = 0; i < cycles; i++) {
		ASSERT_EQ(qv_init(), 0) << "cycle " << i;
		ASSERT_EQ(qv_ping(), 0) << "cycle " << i;
		// Every tenth cycle ends on an idle link, where the reader waits
		// out its read; the others while the module is sending.
		const bool idle = i % 10 == 9;
		if (!idle)
			chatter.start();
		ASSERT_EQ(qv_uninit(), 0) << "cycle " << i;
		chatter.stop();
		if (i + 1 == warm_up)
			warm = sample_resources_settled(before.threads);
	}
	const Resources end = sample_resources_settled(warm);
	const double took =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	fprintf(stderr,
	        "lifecycle: %llu cycles in %.1f s\nlifecycle: before    %s\n"
	        "lifecycle: warm-up   %s\nlifecycle: at the end %s\n",
	        (unsigned long long)cycles, took, describe(before).c_str(), describe(warm).c_str(),
	        describe(end).c_str());

	EXPECT_EQ(out.count("Interface released\n"), cycles);
	// The emulated device's own event thread starts in the background
	// when it is plugged in, so the comparison starts after the warm-up. At
	// most: a descriptor of the last cycle of the warm-up may still have
	// been closing when it was sampled; a leak grows with every cycle.
	EXPECT_LE(end.fds, warm.fds) << "after the warm-up: " << describe(warm);
	EXPECT_LE(end.threads, warm.threads) << "after the warm-up: " << describe(warm);
	if (kRssMeasuresLeaks) {
		EXPECT_LE(end.rss_kb - warm.rss_kb, kRssSlackKb);
		EXPECT_LE(end.hwm_kb - warm.hwm_kb, kRssSlackKb);
	}
}
