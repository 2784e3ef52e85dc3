// On the kernel's own USB stack the link's reader receives into usbfs device
// memory: the link says so while it is open, video through it arrives intact,
// and the mapping goes with the connection and comes back with the next one.
#include "capture.h"
#include "link_rig.h"
#include "qv_api_internal.h"
#include "stream_check.h"

using namespace qv::test;

namespace {

class DeviceMemory : public LinkRig
{
};

TEST_F(DeviceMemory, VideoArrivesIntactThroughReceiveBuffersInDeviceMemory)
{
	attach();
	EXPECT_TRUE(qv::usb_rx_in_device_memory());
	StdoutCapture quiet;
	StreamCheck stream(640, 480);
	stream.attach();
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	EXPECT_TRUE(stream.wait_frames(20));
	ASSERT_EQ(qv_stop_camera(), 0);
	stream.detach();
	const StreamCheck::Counts seen = stream.counts();
	EXPECT_GE(seen.frames, 20u);
	EXPECT_EQ(seen.bad, 0u) << seen.first_bad;

	ASSERT_EQ(qv_uninit(), 0);
	EXPECT_FALSE(qv::usb_rx_in_device_memory());
	connect();
	EXPECT_TRUE(qv::usb_rx_in_device_memory());
	EXPECT_EQ(qv_ping(), 0);
}

} // namespace
