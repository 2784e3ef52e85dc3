// A callback that breaks the rules: it calls a command that waits for the
// module's answer, which its own thread would have to read.

#include "device_fixture.h"
#include "raw_peer.h"

#include <atomic>
#include <chrono>

using namespace qv::test;
using namespace std::chrono_literals;

TEST_F(Device, WaitingCommandInsideACallbackFailsAfterItsTimeoutAndTheEndpointRecovers)
{
	static std::atomic<int> result;
	static std::atomic<bool> returned;
	result = 1;
	returned = false;
	qv_register_box_device_cb(
	    [](const uint8_t *, void *) {
		    result = qv_ping();
		    returned = true;
	    },
	    nullptr);
	StdoutCapture out;
	auto start = std::chrono::steady_clock::now();
	module->inject(packet_bytes(SPP_KIND_IND, 0, QV_IND_BOX_DEVICE, 0, { 1, 2, 3, 4 }));
	ASSERT_TRUE(wait_until([] { return returned.load(); }, 30s));
	auto took = std::chrono::steady_clock::now() - start;
	qv_register_box_device_cb(nullptr, nullptr);

	EXPECT_EQ(result, -1);
	EXPECT_GE(took, 19s);
	EXPECT_TRUE(out.contains("send req 50 timeout ret=-1\n"));
	EXPECT_EQ(qv_ping(), 0);
	qv_version_info v;
	EXPECT_EQ(qv_version(&v), 0);
}
