// The library end to end, on either rig: qv_init opens the module's USB device
// through real libusb, the module stand-in serves it, and the commands of
// every family go through the USB link.
#include "device_fixture.h"
#include "link_rig.h"
#include "stream_check.h"
#include "temp_dir.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class EndToEnd : public LinkRig
{
};

// ------------------------------------------------------------ connection

TEST_F(EndToEnd, InitThenARequestThenUninit)
{
	plug();
	{
		StdoutCapture out;
		ASSERT_EQ(qv_init(), 0);
		EXPECT_TRUE(out.wait_for("spp read thread run...\n"));
		EXPECT_TRUE(out.contains("\nopen device successfully!\n"));
	}
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_TRUE(sent_exactly(module().received(), { { QV_MSG_PING, 0, 0 } }));

	StdoutCapture out;
	EXPECT_EQ(qv_uninit(), 0);
	EXPECT_EQ(out.text(), "read thread is stop.\nInterface released\n");
	EXPECT_EQ(g_dev_handle, nullptr);
}

TEST_F(EndToEnd, SecondInitKeepsTheOpenConnection)
{
	attach();
	{
		StdoutCapture out;
		EXPECT_EQ(qv_init(), 0);
		EXPECT_EQ(out.text(), "");
	}
	EXPECT_EQ(qv_ping(), 0);
	StdoutCapture out;
	EXPECT_EQ(qv_uninit(), 0);
	// One uninit closed it all.
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_EQ(module().received().size(), 1u);
}

TEST_F(EndToEnd, InitWithoutADeviceFailsThenSucceedsOnceItIsPluggedIn)
{
	{
		StdoutCapture out;
		EXPECT_EQ(qv_init(), -1);
		EXPECT_EQ(mask_lines(out.text()), "qv_usb(N): \nerror : open device failed !\n");
	}
	EXPECT_EQ(qv_ping(), -1);
	plug();
	connect();
	EXPECT_EQ(qv_ping(), 0);
}

TEST_F(EndToEnd, UninitThenInitAgainReconnects)
{
	attach();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(qv_ping(), 0);
		{
			StdoutCapture quiet;
			ASSERT_EQ(qv_uninit(), 0);
		}
		connect();
	}
	qv_version_info v{};
	StdoutCapture quiet;
	EXPECT_EQ(qv_version(&v), 0);
	EXPECT_EQ(v.version, qv::sim::kFirmwareVersion);
}

// ------------------------------------------------------------ size checks

// A version answer must be 12 bytes; any other size fails the command.
struct VersionSize {
	const char *name;
	uint32_t size;
	int result;
};

class VersionAnswerSize : public LinkRig, public testing::WithParamInterface<VersionSize>
{
};

TEST_P(VersionAnswerSize, OnlyTheRecordsSizeIsAccepted)
{
	attach();
	qv::sim::Rule r;
	r.msg_type = QV_MSG_VERSION;
	r.payload_size = GetParam().size;
	module().add_rule(r);
	qv_version_info v{};
	StdoutCapture out;
	EXPECT_EQ(qv_version(&v), GetParam().result);
	if (GetParam().result == 0)
		EXPECT_EQ(out.text(), "Receive successfully ! and result = " +
		                          std::to_string(qv::sim::kFirmwareVersion) + "\n");
	else
		EXPECT_EQ(mask_lines(out.text()), "qv_api(N): \n error (-1):Receive failed ! ");
	// The endpoint goes on working.
	EXPECT_EQ(qv_ping(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VersionAnswerSize,
                         testing::Values(VersionSize{ "Empty", 0, -1 },
                                         VersionSize{ "Short", 11, -1 },
                                         VersionSize{ "Exact", 12, 0 },
                                         VersionSize{ "Long", 13, -1 },
                                         VersionSize{ "Double", 24, -1 }),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ every family

TEST_F(EndToEnd, GetReturnsTheRecordThatWasSet)
{
	attach();
	const qv_camera_config set{ 320, 240, 15, 7 };
	qv_camera_config got{};
	StdoutCapture out;
	ASSERT_EQ(qv_set_camera_config(&set), 0);
	ASSERT_EQ(qv_get_camera_config(&got), 0);
	EXPECT_EQ(out.text(), "\n Receive successfully ! and config : \n"
	                      "  width =320\n  height =240\n  id =7\n  fps =15\n");
	EXPECT_EQ(memcmp(&got, &set, sizeof(set)), 0);
	EXPECT_EQ(module().config().id, 7);
	EXPECT_TRUE(sent_exactly(module().received(), { { QV_MSG_SET_CAMERA_CONFIG, 0, 16 },
	                                                { QV_MSG_GET_CAMERA_CONFIG, 0, 0 } }));
}

struct UploadCase {
	const char *name;
	int (*upload)(const char *);
	uint16_t msg_type;
	size_t size;
};

class UploadThroughUsb : public LinkRig, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(UploadThroughUsb, ArrivesWholeAndGivesTheModulesVerdict)
{
	const UploadCase &c = GetParam();
	attach();
	const auto bytes = file_bytes(c.size, 3);
	const std::string path = test_temp_dir().write(std::string(c.name) + ".bin", bytes);
	{
		StdoutCapture quiet;
		EXPECT_EQ(c.upload(path.c_str()), 0);
	}
	const auto uploads = module().uploads();
	ASSERT_EQ(uploads.size(), 1u);
	EXPECT_EQ(uploads[0].msg_type, c.msg_type);
	EXPECT_EQ(uploads[0].announced, c.size);
	EXPECT_EQ(uploads[0].received, c.size);
	EXPECT_EQ(uploads[0].computed_sum, qv::sim::checksum_of(bytes));
	EXPECT_EQ(uploads[0].claimed_sum, uploads[0].computed_sum);
	EXPECT_EQ(uploads[0].verdict, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UploadThroughUsb,
    testing::Values(UploadCase{ "Model", qv_update_model, QV_MSG_UPDATE_MODEL, 100003 },
                    UploadCase{ "SecondModel", qv_update_model_2, QV_MSG_UPDATE_MODEL_2, 5 },
                    UploadCase{ "FirmwareOfTwoChunks", qv_update_firmware, QV_MSG_UPDATE_FIRMWARE,
                                SPP_MAX_DATA + 1 }),
    [](const auto &info) { return std::string(info.param.name); });

struct FrameSize {
	const char *name;
	int width, height;
};

class FrameThroughUsb : public LinkRig, public testing::WithParamInterface<FrameSize>
{
};

TEST_P(FrameThroughUsb, EqualsTheTestPattern)
{
	const FrameSize &c = GetParam();
	attach();
	StdoutCapture quiet;
	const qv_camera_config config{ c.width, c.height, 30, 1 };
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	qv_frame f{};
	ASSERT_EQ(qv_get_frame(&f), 0);
	const auto expected = qv::sim::test_pattern(c.width, c.height);
	EXPECT_EQ(f.width, c.width);
	EXPECT_EQ(f.height, c.height);
	EXPECT_EQ(f.stride, 2 * c.width);
	ASSERT_EQ(f.size, int32_t(expected.size()));
	EXPECT_EQ(memcmp(f.data, expected.data(), expected.size()), 0);
	qv_release_frame(&f);
	EXPECT_TRUE(
	    sent_exactly(module().received(), { { QV_MSG_SET_CAMERA_CONFIG, 0, 16 },
	                                        { QV_MSG_GET_FRAME, 0, 0 },
	                                        { QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG, 0 } }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameThroughUsb,
                         testing::Values(FrameSize{ "Default640x480", 640, 480 },
                                         // 8 MiB: four packets of the largest payload.
                                         FrameSize{ "MultiPacket2048x2048", 2048, 2048 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EndToEnd, VideoFramesAndBoxesReachTheCallbacksIntactAndInOrder)
{
	attach();
	StdoutCapture quiet;
	const qv_camera_config config{ 320, 240, 100, 1 };
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	StreamCheck stream(320, 240);
	stream.attach();
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	EXPECT_TRUE(stream.wait_frames(10));
	ASSERT_EQ(qv_stop_camera(), 0);
	stream.detach();
	const StreamCheck::Counts seen = stream.counts();
	EXPECT_GE(seen.frames, 10u);
	EXPECT_EQ(seen.boxes, 2 * seen.frames);
	EXPECT_EQ(seen.bad, 0u) << seen.first_bad;
	EXPECT_EQ(seen.frames, module().stats().indications[QV_IND_VIDEO_FRAME]);
}

// ------------------------------------------------------------ joining a stream

// A connection that ends while the video runs leaves the module streaming, as
// a host process that crashed does. Nobody reads the stream until the next
// connection, which starts somewhere inside it, with more frames queued behind,
// and whose first request must still be answered promptly.
struct VideoMode {
	const char *name;
	int width, height, fps;
};

class JoiningAStreamingModule : public LinkRig, public testing::WithParamInterface<VideoMode>
{
protected:
	// Frames and boxes, each counted as it starts to go out.
	uint64_t messages_begun()
	{
		const qv::sim::Stats s = module().stats();
		return s.indications[QV_IND_VIDEO_FRAME] + s.indications[QV_IND_BOX_DEVICE] +
		       s.indications[QV_IND_SECOND_BOX_DEVICE];
	}
};

TEST_P(JoiningAStreamingModule, FirstRequestOfTheNextConnectionIsAnsweredPromptly)
{
	const VideoMode &mode = GetParam();
	attach();
	StdoutCapture quiet;
	const qv_camera_config config{ mode.width, mode.height, mode.fps, 1 };
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	ASSERT_EQ(qv_start_camera(), 0);
	StreamCheck first_connection(mode.width, mode.height);
	first_connection.attach();
	ASSERT_EQ(qv_start_camera_video(), 0);
	ASSERT_TRUE(first_connection.wait_frames(2));
	ASSERT_EQ(qv_uninit(), 0); // the camera and the video stay on
	first_connection.detach();
	const StreamCheck::Counts took = first_connection.counts();
	const uint64_t taken = took.frames + took.boxes;
	const uint64_t refused = module().stats().write_errors;

	// The module has begun a message that the closed connection did not
	// take: it was part-way through a frame or its boxes at the disconnect
	// (where a USB gadget's write then waits for the next reader), or starts
	// the next frame within a frame period, unread. A message is counted
	// while it goes out and taken back when the transport refuses it: then
	// the refusal shows the attempt.
	ASSERT_TRUE(wait_until([&] {
		return messages_begun() > taken || module().stats().write_errors > refused;
	}, 10s)) << taken << " frames and boxes taken, " << messages_begun() << " begun";
	ASSERT_TRUE(module().video_on());

	connect();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(qv_ping(), 0);
	const auto answered = std::chrono::steady_clock::now() - start;
	fprintf(stderr, "joining %s: the first request was answered in %.1f ms\n", mode.name,
	        std::chrono::duration<double, std::milli>(answered).count());
	EXPECT_LT(answered, 3s);
	EXPECT_EQ(qv_stop_camera(), 0);
	EXPECT_FALSE(module().video_on());
}

INSTANTIATE_TEST_SUITE_P(Modes, JoiningAStreamingModule,
                         testing::Values(VideoMode{ "Yuyv640x480At30fps", 640, 480, 30 },
                                         VideoMode{ "Yuyv1920x1080At5fps", 1920, 1080, 5 }),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
