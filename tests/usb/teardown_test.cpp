// Disconnecting over the emulated USB device does not wait for the reader's
// pending read to run out its time-out.
#include "link_rig.h"

#include "qv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The bound of these checks: the time-out of the reader's reads, which the
// reader would otherwise wait out at every disconnect.
constexpr auto kReadTimeout = std::chrono::milliseconds(SPP_READ_TIMEOUT_MS);

// A video frame callback that, once armed, holds the reader until it is
// released. (Armed only after the request that starts the video: its
// response may come after the first frame.)
struct HeldCallback {
	std::atomic<bool> armed{ false };
	std::atomic<bool> entered{ false };
	std::atomic<bool> released{ false };

	static void on_frame(const qv_frame *, void *param)
	{
		auto *self = static_cast<HeldCallback *>(param);
		if (!self->armed)
			return;
		self->entered = true;
		wait_until([&] { return self->released.load(); }, 30s);
	}
};

class Teardown : public LinkRig
{
protected:
	void TearDown() override
	{
		held_.released = true;
		LinkRig::TearDown();
		qv_register_video_frame_cb(nullptr, nullptr);
	}

	HeldCallback held_;
};

// Each disconnect, not only the first: reads stopped at one disconnect work
// again after the next qv_init.
TEST_F(Teardown, UninitAfterAPingDoesNotWaitForTheReadTimeOut)
{
	plug();
	for (int i = 0; i < 3; i++) {
		connect();
		StdoutCapture quiet;
		ASSERT_EQ(qv_ping(), 0) << "connection " << i;
		const auto start = Clock::now();
		EXPECT_EQ(qv_uninit(), 0);
		EXPECT_LT(Clock::now() - start, kReadTimeout) << "connection " << i;
	}
}

TEST_F(Teardown, UninitDuringACallbackEndsPromptlyOnceTheCallbackReturns)
{
	attach();
	StdoutCapture quiet;
	const qv_camera_config config{ 320, 240, 100, 1 };
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	ASSERT_EQ(qv_register_video_frame_cb(HeldCallback::on_frame, &held_), 0);
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	held_.armed = true;
	ASSERT_TRUE(wait_until([&] { return held_.entered.load(); }));

	std::atomic<bool> uninit_called{ false };
	auto uninit = std::async(std::launch::async, [&] {
		uninit_called = true;
		return qv_uninit();
	});
	ASSERT_TRUE(wait_until([&] { return uninit_called.load(); }));
	const auto release = Clock::now();
	held_.released = true;
	EXPECT_EQ(uninit.get(), 0);
	EXPECT_LT(Clock::now() - release, kReadTimeout);
}

} // namespace
