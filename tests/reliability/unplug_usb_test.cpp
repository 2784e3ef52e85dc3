// Unplugging the module through real libusb, on either rig: the device leaves
// the bus (the emulated device is removed, the gadget is unbound from its
// UDC) and the transfers under way end with LIBUSB_ERROR_NO_DEVICE. Plugged in
// again, the module is connected as before.
#include "link_rig.h"
#include "resources.h"
#include "unplug_stages.h"

#include <chrono>
#include <cstdio>
#include <future>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class UnplugUsb : public LinkRig, public UnplugRig, public testing::WithParamInterface<StageCase>
{
protected:
	void SetUp() override { attach(); }
	qv::sim::Module &stand_in() override { return module(); }
	void pull_the_plug() override { unplug(); }
	int lost_code() const override { return LinkRig::lost_code(); }
	bool ends_at_loss(int code) const override { return unplug_code(code); }
	// The interface cannot be released from a device that has gone.
	int uninit_after_loss() const override { return -1; }
};

} // namespace

TEST_P(UnplugUsb, CommandsFailAtOnceNothingHangsAndTheLibraryStaysQuiet)
{
	unplug_during(*this, GetParam().stage);
}

INSTANTIATE_TEST_SUITE_P(Stages, UnplugUsb, testing::ValuesIn(kStages),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

class Replug : public LinkRig
{
protected:
	static void disconnect()
	{
		StdoutCapture quiet;
		EXPECT_EQ(qv_uninit(), 0);
	}
};

} // namespace

// A request waiting at the unplug fails within about a second; after the
// replug the next qv_init connects, and the process holds the descriptors and
// threads that it held after a connection that ended normally.
TEST_F(Replug, ARequestWaitingAtTheUnplugFailsPromptlyAndTheNextInitWorksWithoutLeaks)
{
	plug();
	const int threads_disconnected = sample_resources().threads;
	connect();
	ASSERT_EQ(qv_ping(), 0);
	disconnect();
	const Resources before = sample_resources_settled(threads_disconnected);

	connect();
	qv::sim::Rule silent;
	silent.msg_type = QV_MSG_PING;
	silent.drop = true;
	module().add_rule(silent);
	std::future<int> waiting;
	{
		StdoutCapture quiet;
		waiting = std::async(std::launch::async, qv_ping);
		ASSERT_TRUE(
		    module().wait_received([](const qv::sim::Record &r) { return !r.empty(); }));
		const auto pulled = std::chrono::steady_clock::now();
		unplug();
		ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
		const auto failed = std::chrono::steady_clock::now() - pulled;
		fprintf(stderr, "unplugged: the waiting request failed %.1f ms after the unplug\n",
		        std::chrono::duration<double, std::milli>(failed).count());
		const int code = waiting.get();
		EXPECT_TRUE(unplug_code(code)) << code;
		EXPECT_LT(failed, 3s);
		EXPECT_EQ(qv_uninit(), -1);
	}

	replug();
	connect();
	EXPECT_EQ(qv_ping(), 0);
	disconnect();
	const Resources after = sample_resources_settled(before);
	// At most: the emulated device's descriptors of a device that has gone
	// may close a moment after the sample before.
	EXPECT_LE(after.fds, before.fds) << "before: " << describe(before);
	EXPECT_LE(after.threads, before.threads) << "before: " << describe(before);
}
