// Cancelling transfers on the emulated device through libusb's asynchronous
// API: what a discarded URB gives back, and what a discard gives once the
// URB is done or the device gone.
#include "usb_device.h"

#include "qv.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

using qv::sim::Dir;
using qv::sim::UsbDevice;

namespace {

class UrbCancel : public testing::Test
{
protected:
	void SetUp() override
	{
		dev_ = std::make_unique<UsbDevice>();
		ASSERT_EQ(libusb_init(&ctx_), 0);
		handle_ =
		    libusb_open_device_with_vid_pid(ctx_, QV_USB_VENDOR_ID, QV_USB_PRODUCT_ID);
		ASSERT_NE(handle_, nullptr);
		ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
		transfer_ = libusb_alloc_transfer(0);
		ASSERT_NE(transfer_, nullptr);
	}
	void TearDown() override
	{
		libusb_free_transfer(transfer_);
		if (handle_) {
			libusb_release_interface(handle_, 0);
			libusb_close(handle_);
		}
		if (ctx_)
			libusb_exit(ctx_);
	}

	// Submits a transfer without a time-out, for len bytes of buf_.
	void submit(uint8_t endpoint, int len)
	{
		buf_.assign(static_cast<size_t>(len), 0xEE);
		completed_ = 0;
		libusb_fill_bulk_transfer(
		    transfer_, handle_, endpoint, buf_.data(), len,
		    [](libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }, &completed_,
		    0);
		ASSERT_EQ(libusb_submit_transfer(transfer_), 0);
	}
	void wait_completed()
	{
		while (!completed_)
			ASSERT_EQ(libusb_handle_events_completed(ctx_, &completed_), 0);
	}
	std::vector<uint8_t> received() const
	{
		return { buf_.begin(), buf_.begin() + transfer_->actual_length };
	}

	std::unique_ptr<UsbDevice> dev_;
	libusb_context *ctx_ = nullptr;
	libusb_device_handle *handle_ = nullptr;
	libusb_transfer *transfer_ = nullptr;
	std::vector<uint8_t> buf_;
	int completed_ = 0;
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(i * 5 + seed);
	return v;
}

// A whole packet does not end a larger read: the URB waits on with it.
TEST_F(UrbCancel, CancelledReadGivesBackThePacketsItHadTaken)
{
	submit(0x81, 1024);
	ASSERT_TRUE(dev_->wait_pending(Dir::in, 2000));
	const std::vector<uint8_t> packet = bytes(512, 1);
	ASSERT_EQ(dev_->write(packet.data(), 512, 1000), 512);
	ASSERT_EQ(libusb_cancel_transfer(transfer_), 0);
	wait_completed();
	EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_CANCELLED);
	EXPECT_EQ(received(), packet);

	// The next read starts with the next transfer.
	const std::vector<uint8_t> next = bytes(5, 2);
	ASSERT_EQ(dev_->write(next.data(), 5, 1000), 5);
	submit(0x81, 1024);
	wait_completed();
	EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_COMPLETED);
	EXPECT_EQ(received(), next);
}

TEST_F(UrbCancel, CancelledWriteGivesTheBytesTheDeviceHadRead)
{
	std::vector<uint8_t> out = bytes(16, 3);
	submit(0x01, 16);
	std::copy(out.begin(), out.end(), buf_.begin());
	uint8_t got[16];
	ASSERT_EQ(dev_->read(got, 5, 2000), 5);
	ASSERT_EQ(libusb_cancel_transfer(transfer_), 0);
	wait_completed();
	EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_CANCELLED);
	EXPECT_EQ(transfer_->actual_length, 5);
	// The rest of the cancelled URB never reaches the device.
	EXPECT_EQ(dev_->read(got, 16, 50), 0);
}

// A cancel that comes after the data completes nothing early: the read ends
// as it would have, with the data.
TEST_F(UrbCancel, CancelOfACompletedReadFindsNothingAndTheDataArrives)
{
	submit(0x81, 1024);
	ASSERT_TRUE(dev_->wait_pending(Dir::in, 2000));
	const std::vector<uint8_t> data = bytes(5, 4);
	ASSERT_EQ(dev_->write(data.data(), 5, 1000), 5);
	EXPECT_EQ(libusb_cancel_transfer(transfer_), LIBUSB_ERROR_NOT_FOUND);
	wait_completed();
	EXPECT_EQ(transfer_->status, LIBUSB_TRANSFER_COMPLETED);
	EXPECT_EQ(received(), data);
}

// As the kernel's usbfs, which refuses every ioctl but reaping once the
// device is gone.
TEST_F(UrbCancel, CancelAfterAnUnplugFindsNoDevice)
{
	submit(0x81, 1024);
	ASSERT_TRUE(dev_->wait_pending(Dir::in, 2000));
	dev_->unplug();
	EXPECT_EQ(libusb_cancel_transfer(transfer_), LIBUSB_ERROR_NO_DEVICE);
	wait_completed();
	EXPECT_EQ(transfer_->actual_length, 0);
}

} // namespace
