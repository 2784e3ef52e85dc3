// The library end to end on the emulated USB device, where the test also
// sees the device's side: the interface claims, the URBs and injected faults.
// The cases that hold on every rig are in e2e_cases.cpp.
#include "device_fixture.h"
#include "raw_peer.h"
#include "temp_dir.h"
#include "usb_module.h"

#include <libusb.h>

#include <cerrno>
#include <future>

using namespace qv::test;
using namespace std::chrono_literals;
using qv::sim::Dir;

namespace {

class DeviceSide : public UsbModule
{
};

TEST_F(DeviceSide, AConnectionClaimsInterfaceZeroAndUninitReleasesIt)
{
	plug();
	for (int i = 0; i < 2; i++) {
		connect();
		EXPECT_EQ(dev().claimed(), std::set<unsigned>{ 0 });
		StdoutCapture quiet;
		ASSERT_EQ(qv_uninit(), 0);
		EXPECT_TRUE(dev().claimed().empty());
	}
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

// Commands called while disconnected fail and put nothing on the bus.
TEST_F(DeviceSide, CommandsWhileDisconnectedFailAndSendNothing)
{
	plug();
	const std::string path = test_temp_dir().write("disconnected.bin", file_bytes(5));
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
	EXPECT_EQ(dev().submitted(Dir::out), 0u);
	EXPECT_EQ(dev().submitted(Dir::in), 0u);
	EXPECT_TRUE(module().received().empty());
}

// ------------------------------------------------------------ failed reads

// A read that fails once fails nothing: the waiting request goes on. Two in
// a row end it with the first one's code; the link goes on working.
struct FailedReads {
	const char *name;
	int count;
	int err;    // the URBs' status
	int result; // what the waiting request gives
};

class FailedReadsWhileARequestWaits : public UsbModule,
                                      public testing::WithParamInterface<FailedReads>
{
};

TEST_P(FailedReadsWhileARequestWaits, EndTheRequestOnlyWhenTwoInARowFail)
{
	const FailedReads &c = GetParam();
	attach();
	qv::sim::Rule late;
	late.msg_type = QV_MSG_PING;
	late.delay = 1s;
	module().add_rule(late);
	StdoutCapture out;
	auto ping = std::async(std::launch::async, qv_ping);
	ASSERT_TRUE(module().wait_received([](const qv::sim::Record &r) { return !r.empty(); }));
	ASSERT_TRUE(dev().wait_pending(Dir::in, 5000));
	// The faults hit the reads after the one pending, which an unasked-for
	// packet ends at once.
	dev().fail_next(Dir::in, c.count, c.err);
	module().inject(packet_bytes(SPP_KIND_RSP, 0, 0x7FFF, 0));
	ASSERT_EQ(ping.wait_for(10s), std::future_status::ready);
	EXPECT_EQ(ping.get(), c.result);
	EXPECT_EQ(out.contains("send req 50 timeout ret=" + std::to_string(c.result) + "\n"),
	          c.result != 0);
	EXPECT_EQ(qv_ping(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedReadsWhileARequestWaits,
    testing::Values(FailedReads{ "OneProtocolError", 1, EPROTO, 0 },
                    FailedReads{ "TwoProtocolErrors", 2, EPROTO, LIBUSB_ERROR_IO },
                    FailedReads{ "TwoStalls", 2, EPIPE, LIBUSB_ERROR_PIPE }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
