// The library end to end: qv_init opens the emulated device through real
// libusb, the module stand-in serves it, and the commands of every family go
// through the USB link.
#include "device_fixture.h"
#include "stream_check.h"
#include "usb_module.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

using namespace qv::test;
using namespace std::chrono_literals;
using qv::sim::Dir;

namespace {

// Table cases print as their names.
template <class Case>
requires requires(const Case &c)
{
	c.name;
}
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class EndToEnd : public UsbModule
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
	EXPECT_EQ(dev->claimed(), std::set<unsigned>{ 0 });
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_TRUE(sent_exactly(module->received(), { { QV_MSG_PING, 0, 0 } }));

	StdoutCapture out;
	EXPECT_EQ(qv_uninit(), 0);
	EXPECT_EQ(out.text(), "read thread is stop.\nInterface released\n");
	EXPECT_TRUE(dev->claimed().empty());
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
	EXPECT_TRUE(dev->claimed().empty());
	// One uninit closed it all.
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_EQ(module->received().size(), 1u);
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

// A device plugged in while libusb runs arrives as a hot-plug event; the
// next qv_init then opens it. (The test holds a libusb context of its own
// through the whole test, so that libusb's device monitor runs all along.)
class HotPlug : public UsbModule
{
protected:
	void SetUp() override { ASSERT_EQ(libusb_init(&running_), 0); }
	void TearDown() override
	{
		UsbModule::TearDown(); // the device leaves while the monitor runs
		libusb_exit(running_);
	}
	bool running_libusb_sees_the_module()
	{
		libusb_device **list = nullptr;
		const ssize_t n = libusb_get_device_list(running_, &list);
		bool found = false;
		for (ssize_t i = 0; i < n; i++) {
			libusb_device_descriptor d{};
			found |= libusb_get_device_descriptor(list[i], &d) == 0 &&
			         d.idVendor == QV_USB_VENDOR_ID && d.idProduct == QV_USB_PRODUCT_ID;
		}
		libusb_free_device_list(list, 1);
		return found;
	}
	libusb_context *running_ = nullptr;
};

TEST_F(HotPlug, DeviceAddedWhileLibusbRunsArrivesAndTheNextInitConnects)
{
	{
		StdoutCapture out;
		EXPECT_EQ(qv_init(), -1);
	}
	EXPECT_FALSE(running_libusb_sees_the_module());
	plug();
	EXPECT_TRUE(wait_until([&] { return running_libusb_sees_the_module(); }));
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
		EXPECT_TRUE(dev->claimed().empty());
		connect();
		EXPECT_EQ(dev->claimed(), std::set<unsigned>{ 0 });
	}
	qv_version_info v{};
	StdoutCapture quiet;
	EXPECT_EQ(qv_version(&v), 0);
	EXPECT_EQ(v.version, qv::sim::kFirmwareVersion);
}

// Commands called while disconnected fail and put nothing on the bus.
TEST_F(EndToEnd, CommandsWhileDisconnectedFailAndSendNothing)
{
	plug();
	const std::string path = write_temp_file("disconnected.bin", file_bytes(5));
	qv_version_info v{ 7, { 7, 7 } };
	qv_camera_config c{ 7, 7, 7, 7 };
	qv_frame f{ 7, 7, 7, 7, 7, nullptr };
	const uint8_t entry[QV_ENTRY_SIZE] = {};
	StdoutCapture out;
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_EQ(qv_start_camera(), -1);
	EXPECT_EQ(qv_version(&v), -1);
	EXPECT_EQ(qv_get_camera_config(&c), -1);
	EXPECT_EQ(qv_set_blob_parms(1, entry), -1);
	EXPECT_EQ(qv_send_first_box_image(1, entry), -1);
	EXPECT_EQ(qv_get_frame(&f), -1);
	EXPECT_EQ(qv_update_model(path.c_str()), -1);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(f.width, 7);
	EXPECT_EQ(dev->submitted(Dir::out), 0u);
	EXPECT_EQ(dev->submitted(Dir::in), 0u);
	EXPECT_TRUE(module->received().empty());
	unlink(path.c_str());
}

// ------------------------------------------------------------ size checks

// A version answer must be 12 bytes; any other size fails the command.
struct VersionSize {
	const char *name;
	uint32_t size;
	int result;
};

class VersionAnswerSize : public UsbModule, public testing::WithParamInterface<VersionSize>
{
};

TEST_P(VersionAnswerSize, OnlyTheRecordsSizeIsAccepted)
{
	attach();
	qv::sim::Rule r;
	r.msg_type = QV_MSG_VERSION;
	r.payload_size = GetParam().size;
	module->add_rule(r);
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
	EXPECT_EQ(module->config().id, 7);
	EXPECT_TRUE(sent_exactly(module->received(), { { QV_MSG_SET_CAMERA_CONFIG, 0, 16 },
	                                               { QV_MSG_GET_CAMERA_CONFIG, 0, 0 } }));
}

struct UploadCase {
	const char *name;
	int (*upload)(const char *);
	uint16_t msg_type;
	size_t size;
};

class UploadThroughUsb : public UsbModule, public testing::WithParamInterface<UploadCase>
{
};

TEST_P(UploadThroughUsb, ArrivesWholeAndGivesTheModulesVerdict)
{
	const UploadCase &c = GetParam();
	attach();
	const auto bytes = file_bytes(c.size, 3);
	const std::string path = write_temp_file(std::string(c.name) + ".bin", bytes);
	{
		StdoutCapture quiet;
		EXPECT_EQ(c.upload(path.c_str()), 0);
	}
	unlink(path.c_str());
	const auto uploads = module->uploads();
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

class FrameThroughUsb : public UsbModule, public testing::WithParamInterface<FrameSize>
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
	    sent_exactly(module->received(), { { QV_MSG_SET_CAMERA_CONFIG, 0, 16 },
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
	EXPECT_EQ(seen.frames, module->stats().indications[QV_IND_VIDEO_FRAME]);
}

// A connection that ends while the video runs leaves the module streaming (as
// a real module does when the host process dies). Its reader stops after the
// read under way, which, between two frames, is the next frame's header: the
// next connection starts in that frame's payload, with more frames queued
// behind it, and its requests must still be answered promptly.
// Disabled: the reader searches for a header 16 bytes (one USB transfer) at a time.
TEST_F(EndToEnd, NextConnectionIsAnsweredWhileAnEarlierOnesVideoStreams)
{
	attach();
	StdoutCapture quiet;
	const qv_camera_config config{ 640, 480, 10, 1 }; // 600 KB frames, 100 ms apart
	ASSERT_EQ(qv_set_camera_config(&config), 0);
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	// Disconnect while the reader waits between two frames: a frame has just
	// been written, read within 40 ms, and the next comes 60 ms later.
	auto boxes = [&] { return module->stats().indications[QV_IND_SECOND_BOX_DEVICE]; };
	ASSERT_TRUE(wait_until([&] { return boxes() >= 2; }));
	const uint64_t seen = boxes();
	ASSERT_TRUE(wait_until([&] { return boxes() > seen; }));
	std::this_thread::sleep_for(40ms);
	ASSERT_EQ(qv_uninit(), 0);
	// Nobody reads now: the device's IN queue (4 MiB) fills and the module
	// waits part-way through a frame.
	std::this_thread::sleep_for(1s);
	ASSERT_TRUE(module->video_on());

	connect();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_EQ(qv_stop_camera(), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
	EXPECT_FALSE(module->video_on());
}

} // namespace
