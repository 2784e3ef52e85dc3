// Two connections to the emulated device at once, in one process through two
// libusb contexts (each opens the node once): the interface is held by one of
// them at a time, the other's transfers are refused, and what a connection
// held is released when it closes.
#include "capture.h"
#include "usb_device.h"

#include "qv.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using qv::sim::Dir;
using qv::sim::UsbDevice;

namespace {

// One libusb context with the device open on it.
struct Connection {
	libusb_context *ctx = nullptr;
	libusb_device_handle *handle = nullptr;

	Connection()
	{
		if (libusb_init(&ctx) == 0)
			handle = libusb_open_device_with_vid_pid(ctx, QV_USB_VENDOR_ID,
			                                         QV_USB_PRODUCT_ID);
	}
	~Connection()
	{
		close();
		libusb_exit(ctx);
	}
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void close()
	{
		if (handle)
			libusb_close(handle);
		handle = nullptr;
	}
	int write(std::vector<uint8_t> bytes)
	{
		int moved = 0;
		const int r = libusb_bulk_transfer(handle, 0x01, bytes.data(),
		                                   static_cast<int>(bytes.size()), &moved, 1000);
		return r == 0 ? moved : r;
	}
};

class Connections : public testing::Test
{
protected:
	void SetUp() override
	{
		dev_ = std::make_unique<UsbDevice>();
		first_ = std::make_unique<Connection>();
		second_ = std::make_unique<Connection>();
		ASSERT_NE(first_->handle, nullptr);
		ASSERT_NE(second_->handle, nullptr);
		ASSERT_EQ(libusb_claim_interface(first_->handle, 0), 0);
	}
	void TearDown() override
	{
		second_.reset();
		first_.reset();
	}

	// Writes bytes through c while the device side reads them; what it read.
	std::vector<uint8_t> carried(Connection &c, std::vector<uint8_t> bytes)
	{
		std::vector<uint8_t> got(bytes.size());
		int read = 0;
		std::thread device(
		    [&] { read = dev_->read(got.data(), static_cast<int>(got.size()), 2000); });
		EXPECT_EQ(c.write(bytes), static_cast<int>(bytes.size()));
		device.join();
		got.resize(static_cast<size_t>(std::max(read, 0)));
		return got;
	}

	std::unique_ptr<UsbDevice> dev_;
	std::unique_ptr<Connection> first_, second_;
};

TEST_F(Connections, SecondClaimIsBusyAndItsTransfersNeverReachTheDevice)
{
	EXPECT_EQ(libusb_claim_interface(second_->handle, 0), LIBUSB_ERROR_BUSY);
	EXPECT_LT(second_->write({ 1, 2, 3, 4 }), 0);
	EXPECT_EQ(dev_->submitted(Dir::out), 0u);
	// Nor can it release what it does not hold.
	EXPECT_NE(libusb_release_interface(second_->handle, 0), 0);
	EXPECT_EQ(dev_->claimed(), std::set<unsigned>{ 0 });

	// The holder's transfers go on as before.
	EXPECT_EQ(carried(*first_, { 5, 6, 7, 8 }), (std::vector<uint8_t>{ 5, 6, 7, 8 }));
}

TEST_F(Connections, ReleasedInterfaceCanBeClaimedByTheOther)
{
	ASSERT_EQ(libusb_release_interface(first_->handle, 0), 0);
	EXPECT_EQ(libusb_claim_interface(second_->handle, 0), 0);
	EXPECT_EQ(libusb_claim_interface(first_->handle, 0), LIBUSB_ERROR_BUSY);
	EXPECT_EQ(libusb_release_interface(second_->handle, 0), 0);
}

// Closed without a release, as when a program ends: the claim goes with the
// connection, as usbfs releases a closed file's interfaces.
TEST_F(Connections, ClosingReleasesTheClaim)
{
	first_->close();
	EXPECT_TRUE(qv::test::wait_until([&] { return dev_->claimed().empty(); }));
	// The device side learns once that the holder has gone.
	uint8_t byte;
	EXPECT_EQ(dev_->read(&byte, 1, 2000), -ECONNRESET);
	EXPECT_EQ(libusb_claim_interface(second_->handle, 0), 0);
	EXPECT_EQ(carried(*second_, { 9, 10 }), (std::vector<uint8_t>{ 9, 10 }));
	EXPECT_EQ(libusb_release_interface(second_->handle, 0), 0);
}

} // namespace
