// The reader thread: gathering packets from the byte stream, resynchronising
// after garbage, dispatching by kind.

#include "capture.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qv::test;
using Bytes = std::vector<uint8_t>;

namespace {

// Joins the parts into one byte string, so that a single write puts garbage and several packets on
// the wire back to back and the reader has to find the borders itself.
Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

class Reader : public testing::Test
{
protected:
	void SetUp() override
	{
		spp = init_endpoint(link.host());
		ASSERT_NE(spp, nullptr);
		qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
		qv_spp_register_req_cb(spp, CallbackLog::record, &reqs);
	}
	// Stops the reader thread while the logs, the peer and the link still exist, since members are
	// destroyed after TearDown. GoogleTest also runs this when SetUp failed, with spp still null;
	// qv_spp_uninit accepts that.
	void TearDown() override { qv_spp_uninit(spp); }

	qv::sim::SocketLink link;
	RawPeer peer{ link };
	qv_spp *spp = nullptr;
	CallbackLog inds, reqs;
};

} // namespace

TEST_F(Reader, DispatchesAnEmptyPacketRightAfterItsHeader)
{
	// Nothing follows the 16 header bytes, so a reader that waited for payload before dispatching
	// would run into the timeout of wait_for.
	peer.write(packet_bytes(SPP_KIND_IND, 0, 4, 77));
	ASSERT_TRUE(inds.wait_for(1));
	auto c = inds.calls()[0];
	EXPECT_EQ(c.msg_type, 4);
	EXPECT_EQ(c.arg, 77u);
	EXPECT_TRUE(c.data.empty());
}

TEST_F(Reader, HandsRequestsAndIndicationsToTheirCallbacks)
{
	peer.write(concat({ packet_bytes(SPP_KIND_REQ, 0, 50, 1, { 1, 2, 3 }),
	                    packet_bytes(SPP_KIND_IND, 0, 2, 0xFFFFFFFF, { 9 }) }));
	ASSERT_TRUE(reqs.wait_for(1));
	ASSERT_TRUE(inds.wait_for(1));
	EXPECT_EQ(reqs.calls()[0].data, (Bytes{ 1, 2, 3 }));
	EXPECT_EQ(inds.calls()[0].arg, 0xFFFFFFFFu);
}

TEST_F(Reader, DeliversEachPacketOfASplitMessageSeparately)
{
	// The more flag is set on the first packet and clear on the second. Indications are not
	// joined: the callback gets 2 bytes, then 1.
	peer.write(concat({ packet_bytes(SPP_KIND_IND, 1, 1, 5, { 1, 2 }),
	                    packet_bytes(SPP_KIND_IND, 0, 1, 5, { 3 }) }));
	ASSERT_TRUE(inds.wait_for(2));
	EXPECT_EQ(inds.calls()[0].data, (Bytes{ 1, 2 }));
	EXPECT_EQ(inds.calls()[1].data, (Bytes{ 3 }));
}

struct Garbage {
	const char *name;
	Bytes bytes;

	friend void PrintTo(const Garbage &c, std::ostream *os) { *os << c.name; }
};

class Resynchronisation : public Reader, public testing::WithParamInterface<Garbage>
{
};

TEST_P(Resynchronisation, FindsTheNextTrueHeader)
{
	Bytes good = packet_bytes(SPP_KIND_IND, 0, 3, 42, { 0xAA, 0xBB });
	// Garbage shorter than a header makes the first 16 bytes run into the good packet: 3 bytes of
	// garbage take 13 of its header with them. Dropping such a block whole would lose the first
	// packet, so both copies have to arrive.
	peer.write(concat({ GetParam().bytes, good, good }));
	ASSERT_TRUE(inds.wait_for(2));
	for (const auto &c : inds.calls()) {
		EXPECT_EQ(c.msg_type, 3);
		EXPECT_EQ(c.arg, 42u);
		EXPECT_EQ(c.data, (Bytes{ 0xAA, 0xBB }));
	}
	// The oversized headers and the one without magic are of kind REQ, so one taken as genuine
	// would show up here.
	EXPECT_TRUE(reqs.calls().empty());
}

// Magic and checksum are right, but the announced size exceeds the limit. 0x80000000 and
// 0xFFFFFFFF would turn negative as signed 32-bit numbers and so pass a signed comparison with it.
Bytes oversized_header(uint32_t data_size)
{
	return header_bytes(SPP_KIND_REQ, 0, 50, 0, data_size);
}

Bytes truncated_header()
{
	Bytes h = header_bytes(SPP_KIND_IND, 0, 1, 0, 0);
	h.resize(9);
	return h;
}

// The 16-bit words of a valid header add up to zero modulo 65536. Taking 1 from the magic byte
// (0xD1 to 0xD0) and adding 1 to the low checksum byte keeps that sum, so it is the magic check
// that has to reject this header.
Bytes no_magic_zero_sum()
{
	Bytes h = header_bytes(SPP_KIND_REQ, 0, 50, 0, 0);
	h[0] = 0xD0;
	h[2] += 1;
	return h;
}

INSTANTIATE_TEST_SUITE_P(
    Garbage, Resynchronisation,
    testing::Values(
        Garbage{ "ThreeBytesWithoutMagic", { 1, 2, 3 } },
        Garbage{ "SixteenBytesWithoutMagic", Bytes(16, 0x55) },
        Garbage{ "MagicInsideGarbage", { 7, 0xD1, 0xD1, 5, 0xD1, 6, 6, 6, 6, 6, 6, 6, 0xD1, 1 } },
        Garbage{ "TruncatedHeader", truncated_header() },
        Garbage{ "SumZeroWithoutMagic", no_magic_zero_sum() },
        Garbage{ "HeaderAnnouncingMoreThanTheBuffer", oversized_header(SPP_MAX_DATA + 1) },
        Garbage{ "HeaderAnnouncingTwoGigabytes", oversized_header(0x80000000u) },
        Garbage{ "HeaderAnnouncingTheLargestSize", oversized_header(0xFFFFFFFFu) }),
    [](const auto &info) { return info.param.name; });

TEST_F(Reader, AcceptsReservedBitsCoveredByTheChecksum)
{
	spp_header h;
	qv::build_header(SPP_KIND_IND, 0, 2, 1, 1, &h);
	h.flags |= SPP_FLAG_RESERVED;
	h.reserved = 0xBEEF;
	// Must come after the changes to flags and reserved, since the checksum covers both.
	qv::seal_header(h);
	Bytes bytes(reinterpret_cast<uint8_t *>(&h), reinterpret_cast<uint8_t *>(&h) + 16);
	bytes.push_back(0x5A);
	peer.write(bytes);
	ASSERT_TRUE(inds.wait_for(1));
	EXPECT_EQ(inds.calls()[0].data, (Bytes{ 0x5A }));
}

TEST_F(Reader, GathersPacketsThatArriveByteByByte)
{
	Bytes payload(300);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = i * 7;
	Bytes bytes = packet_bytes(SPP_KIND_IND, 0, 1, 0x10001, payload);
	for (uint8_t b : bytes)
		peer.write({ b });
	ASSERT_TRUE(inds.wait_for(1));
	EXPECT_EQ(inds.calls()[0].data, payload);
}

TEST_F(Reader, GathersAFullSizePacket)
{
	Bytes payload(SPP_MAX_DATA);
	// The shift by 11 changes the bytes from one 2048-byte block to the next: offset 0 holds 0,
	// offset 2048 holds 1. A lost block would show.
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = i ^ (i >> 11);
	std::thread writer([&] { peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 1, payload)); });
	ASSERT_TRUE(inds.wait_for(1));
	writer.join();
	EXPECT_EQ(inds.calls()[0].data, payload);
}

TEST(ReaderReports, PacketsWithoutACallbackAndAcknowledges)
{
	qv::sim::SocketLink link;
	RawPeer peer(link);
	qv_spp *spp = init_endpoint(link.host());
	ASSERT_NE(spp, nullptr);
	StdoutCapture out;
	peer.write(packet_bytes(SPP_KIND_REQ, 0, 61, 0xFFFFFFFE, { 1, 2, 3 }));
	peer.write(packet_bytes(SPP_KIND_IND, 0, 2, 5));
	peer.write(packet_bytes(SPP_KIND_ACK, 0, 50, 7, Bytes(12)));
	EXPECT_TRUE(out.wait_for("data_size=12"));
	qv_spp_uninit(spp);
	// The reports carry no line end and run together. arg is printed signed: 0xFFFFFFFE appears as
	// -2.
	EXPECT_EQ(out.text(), "REQ callback is not registerd: 0, msg_type=61, arg=-2, data_size=3"
	                      "IND callback is not registerd: 2, msg_type=2, arg=5, data_size=0"
	                      "Unsuported protocol ACK: 3, msg_type=50, arg=7, data_size=12"
	                      "read thread is stop.\n");
}

TEST(ReaderReports, TheThreadStartingBeforeOrAfterInitReturns)
{
	qv::sim::SocketLink link;
	StdoutCapture out;
	// Called directly, not through init_endpoint, because the capture has to see the reader's
	// first line. The two start lines come from different threads and may swap; the stop line is
	// last because uninit waits for the reader.
	qv_spp *spp = qv_spp_init(&link.host(), nullptr);
	ASSERT_TRUE(out.wait_for("spp read thread run...\n"));
	qv_spp_uninit(spp);
	auto text = out.text();
	EXPECT_TRUE(
	    text == "spp read thread run...\nspp read thread created\nread thread is stop.\n" ||
	    text == "spp read thread created\nspp read thread run...\nread thread is stop.\n")
	    << text;
}

TEST(EndpointLifecycle, RefusesAMissingTransportFunction)
{
	auto noop = [](void *, uint8_t *, int, int) { return 0; };
	qv_spp_io io{ noop, nullptr, nullptr, nullptr };
	EXPECT_EQ(qv_spp_init(&io, nullptr), nullptr);
	io = { nullptr, noop, nullptr, nullptr };
	EXPECT_EQ(qv_spp_init(&io, nullptr), nullptr);
	EXPECT_EQ(qv_spp_init(nullptr, nullptr), nullptr);
	qv_spp_uninit(nullptr);
}

TEST(EndpointLifecycle, UsesTheCallersReceiveBufferAndLeavesItToTheCaller)
{
	qv::sim::SocketLink link;
	RawPeer peer(link);
	auto buf = std::make_unique<uint8_t[]>(SPP_MAX_DATA);
	CallbackLog inds;
	qv_spp *spp = qv_spp_init(&link.host(), buf.get());
	ASSERT_NE(spp, nullptr);
	qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 1, { 4, 5, 6 }));
	ASSERT_TRUE(inds.wait_for(1));
	// Ends the reader before the test looks at the buffer, so that no other thread still writes to
	// it.
	qv_spp_uninit(spp);
	EXPECT_EQ(buf[0], 4); // the payload was gathered in place
	buf[1] = 0;           // and the buffer is still ours (ASan checks)
}

TEST(EndpointLifecycle, StopsAnIdleEndpointWithinAboutOneReadTimeout)
{
	qv::sim::SocketLink link;
	qv_spp *spp = qv_spp_init(&link.host(), nullptr);
	ASSERT_NE(spp, nullptr);
	auto start = std::chrono::steady_clock::now();
	qv_spp_uninit(spp);
	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(CallbackRegistration, DispatchNeverSeesAMixOfOldAndNewPairs)
{
	qv::sim::SocketLink link;
	RawPeer peer(link);
	qv_spp *spp = qv_spp_init(&link.host(), nullptr);
	ASSERT_NE(spp, nullptr);

	// Each callback checks that it got its own context.
	static int ctx_a, ctx_b;
	// Static, because the callbacks are plain function pointers and cannot capture; reset below so
	// that a repeated run starts from zero.
	static std::atomic<int> calls, mismatches;
	calls = 0;
	mismatches = 0;
	auto cb_a = [](void *ctx, uint16_t, uint32_t, uint8_t *, uint32_t) {
		mismatches += ctx != &ctx_a;
		calls++;
	};
	auto cb_b = [](void *ctx, uint16_t, uint32_t, uint8_t *, uint32_t) {
		mismatches += ctx != &ctx_b;
		calls++;
	};
	qv_spp_register_ind_cb(spp, cb_a, &ctx_a);
	std::atomic<bool> stop{ false };
	std::thread registrar([&] {
		for (unsigned i = 0; !stop; i++) {
			if (i & 1)
				qv_spp_register_ind_cb(spp, cb_a, &ctx_a);
			else
				qv_spp_register_ind_cb(spp, cb_b, &ctx_b);
			std::this_thread::yield(); // lets the reader run under valgrind too
		}
	});
	Bytes burst;
	for (int i = 0; i < 200; i++) {
		auto p = packet_bytes(SPP_KIND_IND, 0, 1, i);
		burst.insert(burst.end(), p.begin(), p.end());
	}
	// Ten bursts of 200 empty packets make 2000 indications; the wait below is content with 1000
	// callbacks made while the registrar keeps swapping the pairs.
	for (int round = 0; round < 10; round++)
		peer.write(burst);
	EXPECT_TRUE(wait_until([&] { return calls >= 1000; }, std::chrono::seconds(60)));
	stop = true;
	// The registrar uses the endpoint, so it has to end before uninit releases it.
	registrar.join();
	qv_spp_uninit(spp);
	EXPECT_EQ(mismatches, 0);
}
