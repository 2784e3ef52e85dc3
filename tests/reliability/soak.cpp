#include "soak.h"

#include "capture.h"
#include "resources.h"
#include "stream_check.h"

#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace qv::test {

namespace {

// Resident memory a run may gain after its warm-up: allocator arenas and
// the module's bounded recorder settle within it; a leak per request of a
// frame, a buffer or a record does not. Under an emulator (qemu) its code
// cache counts too.
constexpr int64_t kRssSlackKb = QV_UNDER_EMULATOR ? 4096 : 1024;

// Self-test answers carry a serial number n as {n, ~n, n ^ kHwMix}: each
// answer is distinct, so a lost, repeated or misdirected one shows.
constexpr uint32_t kHwMix = 0x5A5A5A5A;

enum Op { kPing, kVersion, kHwTest, kSetConfig, kGetConfig, kFrame, kBlobParms, kBoxImage, kOps };

// Camera configuration ids: thread t's k-th setting is (t + 1) << 24 | k.
int32_t config_id(int thread, uint64_t k)
{
	return static_cast<int32_t>((uint32_t(thread + 1) << 24) | uint32_t(k & 0xFFFFFF));
}

class Load
{
public:
	Load(sim::Module &module, const SoakPlan &plan)
	    : module_(module), plan_(plan), pattern_(sim::test_pattern(plan.width, plan.height)),
	      sent_ids_(plan.threads), serials_(plan.threads), next_(plan.threads, 0)
	{
		for (auto &s : sent_ids_)
			s = -1;
	}

	// Runs `requests` calls spread over the threads; returns once all ended.
	void run(uint64_t requests)
	{
		std::vector<std::thread> threads;
		for (int t = 0; t < plan_.threads; t++) {
			uint64_t n =
			    requests / plan_.threads + (uint64_t(t) < requests % plan_.threads);
			threads.emplace_back([this, t, n] { work(t, n); });
		}
		for (auto &th : threads)
			th.join();
	}

	uint64_t calls() const { return calls_; }
	uint64_t answered_requests() const { return answered_; } // requests that await an answer
	uint64_t frames() const { return frames_; }
	uint64_t failures() const { return failures_; }
	std::string first_failure() const
	{
		std::lock_guard lock(mu_);
		return first_failure_;
	}
	// Every self-test answer went to exactly one caller, each caller's in
	// the order they were sent.
	testing::AssertionResult serials_each_once() const
	{
		std::vector<uint32_t> all;
		for (const auto &s : serials_)
			all.insert(all.end(), s.begin(), s.end());
		std::sort(all.begin(), all.end());
		for (size_t i = 0; i < all.size(); i++)
			if (all[i] != i + 1)
				return testing::AssertionFailure()
				       << "self-test serial " << all[i] << " at place " << i + 1
				       << " of " << all.size();
		return testing::AssertionSuccess();
	}

private:
	void fail(int thread, const std::string &what)
	{
		failures_++;
		std::lock_guard lock(mu_);
		if (first_failure_.empty())
			first_failure_ = "thread " + std::to_string(thread) + ": " + what;
	}

	void work(int t, uint64_t n)
	{
		for (uint64_t i = 0; i < n; i++) {
			const uint64_t k = next_[t]++;
			calls_++;
			// The recorder is the module's, not the library's: emptied
			// often, it reaches its largest size within the warm-up.
			if (k % kRecorderEmptied == 0)
				module_.clear_received();
			// Each thread walks the operations from its own starting point.
			switch (Op((k + uint64_t(t) * 3) % kOps)) {
			case kPing:
				answered_++;
				if (int r = qv_ping(); r != 0)
					fail(t, "ping gave " + std::to_string(r));
				break;
			case kVersion: {
				answered_++;
				qv_version_info v{};
				int r = qv_version(&v);
				if (r != 0 || v.version != sim::kFirmwareVersion ||
				    v.extra[0] != sim::kHardwareRevision ||
				    v.extra[1] != sim::kSerialNumber)
					fail(t, "version gave " + std::to_string(r) + " " +
					            std::to_string(v.version));
				break;
			}
			case kHwTest: {
				answered_++;
				qv_hw_test h{};
				int r = qv_hardware_test(&h);
				const uint32_t n = uint32_t(h.flash_st);
				auto &mine = serials_[t];
				if (r != 0 || uint32_t(h.i2c_st) != ~n ||
				    uint32_t(h.sensor_st) != (n ^ kHwMix) ||
				    (!mine.empty() && n <= mine.back()))
					fail(t, "self-test gave " + std::to_string(r) + " serial " +
					            std::to_string(n));
				else
					mine.push_back(n);
				break;
			}
			case kSetConfig: {
				answered_++;
				const qv_camera_config c{ plan_.width, plan_.height, plan_.fps,
					                  config_id(t, k) };
				// Published before it is sent: a reader may see it at once.
				sent_ids_[t] = static_cast<int64_t>(k);
				if (int r = qv_set_camera_config(&c); r != 0)
					fail(t, "set config gave " + std::to_string(r));
				break;
			}
			case kGetConfig: {
				answered_++;
				qv_camera_config c{};
				int r = qv_get_camera_config(&c);
				// Other threads set it too: the id must be one already sent.
				const int owner = (uint32_t(c.id) >> 24) - 1;
				const bool id_sent =
				    c.id == 1 || (owner >= 0 && owner < plan_.threads &&
				                  int64_t(c.id & 0xFFFFFF) <= sent_ids_[owner]);
				if (r != 0 || c.width != plan_.width || c.height != plan_.height ||
				    c.fps != plan_.fps || !id_sent)
					fail(t, "get config gave " + std::to_string(r) + " id " +
					            std::to_string(c.id));
				break;
			}
			case kFrame: {
				answered_ += 2;
				qv_frame f{};
				int r = qv_get_frame(&f);
				if (r != 0 || f.width != plan_.width || f.height != plan_.height ||
				    f.stride != 2 * plan_.width ||
				    f.size != int32_t(pattern_.size()) ||
				    memcmp(f.data, pattern_.data(), pattern_.size()) != 0)
					fail(t, "frame gave " + std::to_string(r) + " size " +
					            std::to_string(f.size));
				else
					frames_++;
				qv_release_frame(&f);
				break;
			}
			case kBlobParms: {
				answered_++;
				uint8_t entries[4 * QV_ENTRY_SIZE];
				const int count = 1 + int(k % 4);
				for (size_t b = 0; b < sizeof(entries); b++)
					entries[b] = uint8_t(k + b + t);
				if (int r = qv_set_blob_parms(count, entries); r != 0)
					fail(t, "blob parameters gave " + std::to_string(r));
				break;
			}
			case kBoxImage: {
				const uint8_t box[QV_ENTRY_SIZE] = { uint8_t(t), uint8_t(k) };
				if (int r = qv_send_first_box_image(1, box); r != 0)
					fail(t, "box image gave " + std::to_string(r));
				break;
			}
			case kOps:
				break;
			}
		}
	}

	static constexpr uint64_t kRecorderEmptied = 1000;
	sim::Module &module_;
	const SoakPlan plan_;
	const std::vector<uint8_t> pattern_;
	std::vector<std::atomic<int64_t>> sent_ids_; // latest k each thread has sent
	std::vector<std::vector<uint32_t>> serials_; // self-test serials, per thread
	std::vector<uint64_t> next_;                 // per thread
	std::atomic<uint64_t> calls_{ 0 }, answered_{ 0 }, frames_{ 0 }, failures_{ 0 };
	mutable std::mutex mu_;
	std::string first_failure_;
};

} // namespace

void soak(sim::Module &module, const SoakPlan &plan)
{
	StdoutCapture out; // the commands' own lines; opened before any sample
	module.set_record_limit(0);
	auto serial = std::make_shared<std::atomic<uint32_t>>(0);
	module.set_responder([serial](const sim::Request &req,
	                              const sim::Reply *) -> std::optional<sim::Reply> {
		if (req.msg_type != QV_MSG_HARDWARE_TEST)
			return std::nullopt;
		const uint32_t n = ++*serial;
		const uint32_t words[3] = { n, ~n, n ^ kHwMix };
		const auto *b = reinterpret_cast<const uint8_t *>(words);
		return sim::make_reply(req.msg_type, 0, std::vector<uint8_t>(b, b + sizeof(words)));
	});

	const qv_camera_config config{ plan.width, plan.height, plan.fps, 1 };
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	StreamCheck stream(plan.width, plan.height);
	stream.attach();
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	ASSERT_TRUE(stream.wait_frames(1));
	const uint64_t answers_before = module.stats().answers;
	const int threads_before = sample_resources().threads;

	Load load(module, plan);
	const uint64_t warm_up = std::max<uint64_t>(plan.requests / 10, 1);
	const auto start = std::chrono::steady_clock::now();
	load.run(warm_up);
	const Resources warm = sample_resources_settled(threads_before);
	load.run(plan.requests - warm_up);
	const Resources end = sample_resources_settled(threads_before);
	const auto took = std::chrono::steady_clock::now() - start;

	const uint64_t answers = module.stats().answers - answers_before;
	ASSERT_EQ(qv_stop_camera(), 0);
	stream.detach();
	module.set_responder(nullptr);
	const StreamCheck::Counts seen = stream.counts();
	const sim::Stats stats = module.stats();

	fprintf(stderr,
	        "soak: %llu requests (%llu frame fetches, %llu awaiting answers) on %d threads in "
	        "%.1f s; "
	        "%llu video frames and %llu box payloads delivered\n"
	        "soak: after warm-up %s\nsoak: at the end    %s\n",
	        (unsigned long long)load.calls(), (unsigned long long)load.frames(),
	        (unsigned long long)load.answered_requests(), plan.threads,
	        std::chrono::duration<double>(took).count(), (unsigned long long)seen.frames,
	        (unsigned long long)seen.boxes, describe(warm).c_str(), describe(end).c_str());

	EXPECT_EQ(load.calls(), plan.requests);
	EXPECT_EQ(load.failures(), 0u) << load.first_failure();
	EXPECT_TRUE(load.serials_each_once());
	// Every request awaiting an answer got exactly one.
	EXPECT_EQ(answers, load.answered_requests());

	EXPECT_GT(seen.frames, 0u);
	EXPECT_EQ(seen.bad, 0u) << seen.first_bad;
	EXPECT_EQ(seen.frames, stats.indications[QV_IND_VIDEO_FRAME]);
	EXPECT_EQ(seen.boxes, stats.indications[QV_IND_BOX_DEVICE] +
	                          stats.indications[QV_IND_SECOND_BOX_DEVICE]);
	EXPECT_EQ(seen.boxes, 2 * seen.frames);

	EXPECT_EQ(end.fds, warm.fds);
	EXPECT_EQ(end.threads, warm.threads);
	if (kRssMeasuresLeaks) {
		EXPECT_LE(end.rss_kb - warm.rss_kb, kRssSlackKb + plan.extra_rss_slack_kb);
		EXPECT_LE(end.hwm_kb - warm.hwm_kb, kRssSlackKb + plan.extra_rss_slack_kb);
	}
	EXPECT_FALSE(out.contains("timeout")) << "a request timed out";
}

} // namespace qv::test
