// Bulk IN packets on the emulated device: first through libusb alone, then
// through the library, with the module stand-in serving frames of sizes
// around packet boundaries in each of its transfer layouts.
#include "module.h"
#include "usb_device.h"

#include "qv.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using qv::sim::Descriptors;
using qv::sim::DeviceConfig;
using qv::sim::UsbDevice;

namespace {

// Deterministic bytes that do not repeat within a packet.
std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
	std::vector<uint8_t> v(size);
	// i * 7 alone would repeat after 256 bytes; the i / 251 term breaks that, so byte 256 is 1
	// where byte 0 is 0. The seed shifts the whole run by 31, which tells one transfer from the
	// next.
	for (size_t i = 0; i < size; i++)
		v[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed * 31);
	return v;
}

// Describes a device with one interface and a pair of bulk endpoints, 0x81 towards the host and
// 0x01 away from it, both with the same packet size.
DeviceConfig device_config(uint16_t max_packet, bool zlp)
{
	DeviceConfig c;
	Descriptors d;
	d.interface(0, 0, QV_USB_INTERFACE_CLASS)
	    .endpoint(0x81, Descriptors::kBulk, max_packet)
	    .endpoint(0x01, Descriptors::kBulk, max_packet);
	c.descriptors = d.blob();
	// Decides whether a transfer made of whole packets is followed by a zero-length packet, the
	// one thing that can then mark its end.
	c.zlp_after_whole_packets = zlp;
	return c;
}

// ------------------------------------------------------------ libusb alone

struct Read {
	// One libusb read: the length asked for, then the result and byte count expected. For any
	// case, got and dropped over all reads must add up to the bytes of its transfers.
	int len;
	int rc;           // libusb's result
	int got;          // bytes transferred
	int dropped{ 0 }; // bytes of the device's transfers lost after this read
};

struct PacketCase {
	const char *name;
	uint16_t max_packet;
	bool zlp;
	std::vector<int> transfers; // the device's writes, in order
	std::vector<Read> reads;
};

void PrintTo(const PacketCase &c, std::ostream *os)
{
	*os << c.name;
}

class BulkPackets : public testing::TestWithParam<PacketCase>
{
protected:
	void TearDown() override
	{
		// open() may have stopped halfway, so the handle and the context are checked separately.
		// The handle has to be closed before its context goes, and the emulated device, a member,
		// outlives both.
		if (handle_) {
			libusb_release_interface(handle_, 0);
			libusb_close(handle_);
		}
		if (ctx_)
			libusb_exit(ctx_);
	}
	void open(const DeviceConfig &config)
	{
		// The device has to exist before libusb looks for it by vendor and product id.
		dev_ = std::make_unique<UsbDevice>(config);
		ASSERT_EQ(libusb_init(&ctx_), 0);
		handle_ =
		    libusb_open_device_with_vid_pid(ctx_, QV_USB_VENDOR_ID, QV_USB_PRODUCT_ID);
		ASSERT_NE(handle_, nullptr);
		ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
	}

	std::unique_ptr<UsbDevice> dev_;
	libusb_context *ctx_ = nullptr;
	libusb_device_handle *handle_ = nullptr;
};

// Reads give the device's bytes in order, less those an overflow dropped.
TEST_P(BulkPackets, ReadsEndAsTheRealStackEndsThem)
{
	const PacketCase &c = GetParam();
	// An ASSERT inside open() leaves open() alone. The wrapper carries the failure here, so the
	// test does not go on with a null handle.
	ASSERT_NO_FATAL_FAILURE(open(device_config(c.max_packet, c.zlp)));
	// All transfers are written before the first read, so where the reads end depends on packets
	// and lengths, not on timing.
	std::vector<uint8_t> stream;
	for (size_t i = 0; i < c.transfers.size(); i++) {
		const std::vector<uint8_t> t = pattern(static_cast<size_t>(c.transfers[i]), i);
		ASSERT_EQ(dev_->write(t.data(), static_cast<int>(t.size()), 1000), c.transfers[i]);
		stream.insert(stream.end(), t.begin(), t.end());
	}

	size_t at = 0;
	for (size_t i = 0; i < c.reads.size(); i++) {
		const Read &r = c.reads[i];
		std::vector<uint8_t> buf(static_cast<size_t>(r.len) + 1, 0xEE);
		int got = -1;
		// An expected timeout is waited out in full, so it is kept short; the other reads get
		// ample time for a slow machine.
		const int timeout = r.rc == LIBUSB_ERROR_TIMEOUT ? 200 : 3000;
		EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), r.len, &got, timeout),
		          r.rc)
		    << "read " << i;
		// Fatal on a mismatch, because got is used below to step through both buffers.
		ASSERT_EQ(got, r.got) << "read " << i;
		ASSERT_LE(at + static_cast<size_t>(got), stream.size());
		EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got),
		          std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
		                               stream.begin() + static_cast<long>(at) + got))
		    << "read " << i;
		// Bytes lost to an overflow are stepped over too. With transfers of 1024 and 20, the first
		// read gives 16 and drops 1008, so the next comparison starts at 1024, the second
		// transfer.
		at += static_cast<size_t>(got + r.dropped);
	}
	// Nothing may be left over: a byte that was neither read nor listed as dropped fails here.
	EXPECT_EQ(at, stream.size());
}

constexpr int kOk = LIBUSB_SUCCESS;
constexpr int kTimeout = LIBUSB_ERROR_TIMEOUT;
constexpr int kOverflow = LIBUSB_ERROR_OVERFLOW;

// A read ends when it is full or when a packet shorter than the maximum arrives. With 64-byte
// packets, 100 bytes arrive as 64 and 36; the 256-byte read then takes 128 and runs on into the
// next 100, giving 228. A packet larger than the room left overflows: of 1048 bytes, a read of
// 1000 takes one packet of 512 and 488 bytes of the second, and the remaining 48 are lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkPackets,
    testing::Values(
        PacketCase{ "ShorterThanTheRead", 512, false, { 100 }, { { 512, kOk, 100 } } },
        PacketCase{ "EqualToTheRead", 512, false, { 1024 }, { { 1024, kOk, 1024 } } },
        PacketCase{ "LongerThanTheRead",
                    512,
                    false,
                    { 1500 },
                    { { 1024, kOk, 1024 }, { 1024, kOk, 476 } } },
        PacketCase{
            "ZeroLengthWrite", 512, false, { 0, 10 }, { { 512, kOk, 0 }, { 512, kOk, 10 } } },
        // A larger read waits on after whole packets without a ZLP: it
        // times out and reports what moved.
        PacketCase{
            "WholePacketsWithoutZlpTimeOut", 512, false, { 1024 }, { { 4096, kTimeout, 1024 } } },
        PacketCase{ "WholePacketsWithZlpEndTheRead", 512, true, { 1024 }, { { 4096, kOk, 1024 } } },
        PacketCase{ "WholePacketsWithoutZlpRunIntoTheNextTransfer",
                    512,
                    false,
                    { 512, 100 },
                    { { 4096, kOk, 612 } } },
        PacketCase{ "WholePacketsWithZlpStayApart",
                    512,
                    true,
                    { 512, 100 },
                    { { 4096, kOk, 512 }, { 4096, kOk, 100 } } },
        // The ZLP after a read that the transfer filled ends the next read.
        PacketCase{ "ZlpAfterAFullRead",
                    512,
                    true,
                    { 512, 10 },
                    { { 512, kOk, 512 }, { 512, kOk, 0 }, { 512, kOk, 10 } } },
        PacketCase{ "ReadSmallerThanThePacketOverflows",
                    512,
                    false,
                    { 1024, 20 },
                    { { 16, kOverflow, 16, 1008 }, { 512, kOk, 20 } } },
        PacketCase{ "ShortTransferLongerThanTheReadOverflows",
                    512,
                    false,
                    { 300, 20 },
                    { { 200, kOverflow, 200, 100 }, { 512, kOk, 20 } } },
        // Whole packets fit, then the room left is less than the next one.
        PacketCase{ "OverflowAfterWholePackets",
                    512,
                    false,
                    { 1048, 100 },
                    { { 1000, kOverflow, 1000, 48 }, { 512, kOk, 100 } } },
        PacketCase{
            "Packets64",
            64,
            false,
            { 100, 128, 100, 100 },
            { { 64, kOk, 64 }, { 64, kOk, 36 }, { 256, kOk, 228 }, { 16, kOverflow, 16, 84 } } },
        PacketCase{ "Packets512HalfAKilobyteReads",
                    512,
                    false,
                    { 1024, 5 },
                    { { 512, kOk, 512 }, { 512, kOk, 512 }, { 512, kOk, 5 } } },
        PacketCase{ "Packets1024HalfAKilobyteReadOverflows",
                    1024,
                    false,
                    { 1024, 5 },
                    { { 512, kOverflow, 512, 512 }, { 512, kOk, 5 } } },
        PacketCase{ "Packets1024WithoutZlp", 1024, false, { 1024, 10 }, { { 2048, kOk, 1034 } } }),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the library

struct Layout {
	// The name becomes part of the test's name, so it must be unique and made of characters that
	// gtest accepts.
	const char *name;
	qv::sim::TransferLayout layout;
};

// Splits are payload offsets. 512, 1024 and 0x100000 are multiples of the 512-byte packet used
// below, so those pieces end on whole packets; 1, 513, 1000 and 0x100001 are not. Many offsets lie
// beyond the smaller frames.
const Layout kLayouts[] = {
	{ "Apart", {} },
	{ "HeaderWithPayload", { .header_with_payload = true } },
	{ "SplitAtPackets", { .payload_splits = { 512, 1024, 0x100000 } } },
	{ "SplitAtOddOffsets", { .payload_splits = { 1, 513, 1000, 0x100001 } } },
	{ "HeaderWithPayloadSplit",
	  { .header_with_payload = true, .payload_splits = { 1008, 4000 } } },
};

void PrintTo(const Layout &l, std::ostream *os)
{
	*os << l.name;
}

using FrameCase = std::tuple<bool, Layout>; // ZLP, layout

class LibraryFrames : public testing::TestWithParam<FrameCase>
{
protected:
	// The order matters: the library lets go of the device first, then the module, which works
	// through the device's io, and the device goes last.
	void TearDown() override
	{
		qv_uninit();
		module_.reset();
		dev_.reset();
	}

	std::unique_ptr<UsbDevice> dev_;
	std::unique_ptr<qv::sim::Module> module_;
};

// The frame fetch answers a description of the frame's size, then the frame.
qv::sim::Responder frames_of(const std::vector<uint8_t> &frame)
{
	// The frame is captured by value, so the responder does not depend on the caller's vector
	// staying alive.
	return [frame](const qv::sim::Request &req,
	               const qv::sim::Reply *) -> std::optional<qv::sim::Reply> {
		if (req.msg_type != QV_MSG_GET_FRAME)
			return std::nullopt;
		// The description is sent for any arg but the data arg. Its size field is what the library
		// reports as the frame's size, so it must match the bytes sent afterwards.
		if (req.arg != QV_FRAME_DATA_ARG) {
			const qv_frame_info info{ 1, 1, 1, static_cast<int32_t>(frame.size()), 0 };
			std::vector<uint8_t> bytes(sizeof info);
			memcpy(bytes.data(), &info, sizeof info);
			return qv::sim::make_reply(QV_MSG_GET_FRAME, 0, bytes);
		}
		return qv::sim::make_reply(QV_MSG_GET_FRAME, 0, frame);
	};
}

// Payload sizes around packet boundaries, and the largest of one packet.
const uint32_t kFrameSizes[] = {
	0, 1, 511, 512, 513, 1023, 1024, 1025, SPP_MAX_DATA - 1, SPP_MAX_DATA, 1025, 0
};

TEST_P(LibraryFrames, OfEverySizeArriveIntact)
{
	const auto &[zlp, layout] = GetParam();
	// Packets are fixed at 512 bytes here, which is what the frame sizes around 512 and 1024 aim
	// at.
	dev_ = std::make_unique<UsbDevice>(device_config(512, zlp));
	module_ = std::make_unique<qv::sim::Module>(dev_->io());
	module_->set_transfer_layout(layout.layout);
	// The device and the module must be up before the library starts, and the transfer layout is
	// set before any traffic.
	ASSERT_EQ(qv_init(), 0);

	for (uint32_t size : kFrameSizes) {
		SCOPED_TRACE("frame of " + std::to_string(size) + " bytes");
		const std::vector<uint8_t> frame = pattern(size, size);
		// The responder is replaced for each size while the library stays connected, so a byte
		// left over from one frame would upset the next.
		module_->set_responder(frames_of(frame));
		qv_frame f{};
		ASSERT_EQ(qv_get_frame(&f), 0);
		ASSERT_EQ(f.size, static_cast<int32_t>(size));
		// An empty frame has no bytes to compare, and its data pointer is not looked at.
		EXPECT_TRUE(size == 0 || memcmp(f.data, frame.data(), size) == 0);
		qv_release_frame(&f);
	}
	// The last frame is empty, and a stray byte or an unread zero-length packet after it would
	// show up in this exchange.
	EXPECT_EQ(qv_ping(), 0);
}

// Two ZLP settings and five layouts make ten tests, each running through all twelve sizes, with
// names such as "NoZlpApart".
INSTANTIATE_TEST_SUITE_P(Cases, LibraryFrames,
                         testing::Combine(testing::Bool(), testing::ValuesIn(kLayouts)),
                         [](const auto &info) {
	                         return std::string(std::get<0>(info.param) ? "Zlp" : "NoZlp") +
	                                std::get<1>(info.param).name;
                         });

} // namespace
