// Sending: fragmentation, requests and their responses, deadlines.

#include "capture.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <unistd.h>

using namespace qv::test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// An endpoint on the host end of a link, with the test playing the peer.
class Sender : public testing::Test
{
protected:
	void SetUp() override
	{
		spp = init_endpoint(link.host());
		ASSERT_NE(spp, nullptr);
	}
	void TearDown() override { qv_spp_uninit(spp); }

	// total, filled and arg start at zero, so a test can tell a record the endpoint left alone
	// from one it filled.
	qv_spp_rsp record(uint8_t *buf, uint32_t capacity) { return { buf, capacity, 0, 0, 0 }; }

	qv::sim::SocketLink link;
	RawPeer peer{ link };
	qv_spp *spp = nullptr;
};

// The bytes depend on the offset alone, so pattern(100) starts with pattern(40) and a received
// piece can be checked against part of the whole. The value wraps to a byte: offset 16 gives 2096
// >> 3 = 262, stored as 6.
Bytes pattern(size_t n)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (i * 131) >> 3;
	return b;
}

} // namespace

struct Fragmentation {
	uint32_t size;
	std::vector<uint32_t> packets;

	friend void PrintTo(const Fragmentation &c, std::ostream *os) { *os << c.size; }
};

class Fragments : public Sender, public testing::WithParamInterface<Fragmentation>
{
};

TEST_P(Fragments, CutsPayloadsIntoFullPacketsAndARest)
{
	const auto &c = GetParam();
	Bytes data = pattern(c.size);
	// Sends from a thread of its own because the larger payloads may not fit in the link's
	// buffers; the call can then finish only while the peer reads.
	std::thread sender(
	    [&] { EXPECT_EQ(qv_spp_send_ind(spp, 7, 0x11223344, data.data(), c.size, 5000), 0); });
	Bytes received;
	for (size_t i = 0; i < c.packets.size(); i++) {
		Packet p = peer.read_packet();
		EXPECT_EQ(p.header.data_size, c.packets[i]);
		// Set on every packet but the last: 0x600001 bytes make three packets with the flag and a
		// fourth of 1 byte without it.
		EXPECT_EQ(qv::header_more(p.header), i + 1 < c.packets.size());
		EXPECT_EQ(qv::header_kind(p.header), SPP_KIND_IND);
		EXPECT_EQ(p.header.msg_type, 7);
		EXPECT_EQ(p.header.arg, 0x11223344u);
		received.insert(received.end(), p.payload.begin(), p.payload.end());
	}
	sender.join();
	EXPECT_EQ(received, data);
	// An exact multiple such as 0x400000 must not be followed by an empty packet.
	EXPECT_TRUE(peer.quiet(50));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Fragments,
    testing::Values(Fragmentation{ 0, { 0 } }, Fragmentation{ 5, { 5 } },
                    Fragmentation{ 0x200000, { 0x200000 } },
                    Fragmentation{ 0x200001, { 0x200000, 1 } },
                    Fragmentation{ 0x400000, { 0x200000, 0x200000 } },
                    Fragmentation{ 0x600001, { 0x200000, 0x200000, 0x200000, 1 } }),
    [](const auto &info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(Sender, WritesTheExactBytesOfARequestWithTwoPackets)
{
	Bytes data(0x200001, 0);
	std::thread sender([&] {
		EXPECT_EQ(qv_spp_send_req(spp, 50, 0, data.data(), data.size(), 5000, nullptr), 0);
	});
	// Little-endian fields: magic, flags (1 = more follows), checksum 0xFDDD, reserved, type 0x32
	// = 50, data_size 0x200000, arg. The checksum brings the sum of the 16-bit words to zero:
	// 0x01D1 + 0xFDDD + 0x32 + 0x20 = 0x10000.
	EXPECT_EQ(peer.read(16),
	          (Bytes{ 0xD1, 0x01, 0xDD, 0xFD, 0, 0, 0x32, 0, 0, 0, 0x20, 0, 0, 0, 0, 0 }));
	peer.read(0x200000);
	EXPECT_EQ(peer.read(16),
	          (Bytes{ 0xD1, 0x00, 0xFC, 0xFE, 0, 0, 0x32, 0, 1, 0, 0, 0, 0, 0, 0, 0 }));
	peer.read(1);
	sender.join();
}

TEST_F(Sender, RequestWithoutRecordReturnsOnceWritten)
{
	// The peer does not answer, so a call that waited for a response in spite of the null record
	// would fail after 1000 ms.
	EXPECT_EQ(qv_spp_send_req(spp, 62, 3, nullptr, 0, 1000, nullptr), 0);
	Packet p = peer.read_packet();
	EXPECT_EQ(p.header.flags, 0x00);
	EXPECT_EQ(p.header.arg, 3u);
	EXPECT_EQ(qv_spp_send_rsp(spp, 62, 3, nullptr, 0, 1000), 0);
	EXPECT_EQ(peer.read_packet().header.flags, 0x40);
}

TEST_F(Sender, RequestGetsItsResponseAndArg)
{
	uint8_t buf[12] = {};
	qv_spp_rsp rsp = record(buf, sizeof(buf));
	std::thread module([&] {
		Packet req = peer.read_packet();
		EXPECT_EQ(req.header.msg_type, 51);
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 51, 7, pattern(12)));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 51, 0, nullptr, 0, 5000, &rsp), 0);
	module.join();
	EXPECT_EQ(Bytes(buf, buf + 12), pattern(12));
	EXPECT_EQ(rsp.total, 12u);
	EXPECT_EQ(rsp.filled, 12u);
	EXPECT_EQ(rsp.arg, 7u);
}

TEST_F(Sender, ResponseLargerThanTheRecordIsCutButCounted)
{
	uint8_t buf[40] = {};
	qv_spp_rsp rsp = record(buf, sizeof(buf));
	std::thread module([&] {
		peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 53, 0, pattern(100)));
	});
	// A response too long for the record still counts as success; the caller can tell the cut by
	// total being larger than filled, here 100 against 40.
	EXPECT_EQ(qv_spp_send_req(spp, 53, 0, nullptr, 0, 5000, &rsp), 0);
	module.join();
	EXPECT_EQ(rsp.filled, 40u);
	EXPECT_EQ(rsp.total, 100u);
	Bytes sent = pattern(100);
	EXPECT_EQ(Bytes(buf, buf + 40), Bytes(sent.begin(), sent.begin() + 40));
}

TEST_F(Sender, ResponseInSeveralPacketsCompletesWithTheLast)
{
	Bytes buf(64);
	qv_spp_rsp rsp = record(buf.data(), buf.size());
	std::atomic<int> sent_packets{ 0 };
	std::thread module([&] {
		peer.read_packet();
		Bytes all = pattern(30);
		peer.write(
		    packet_bytes(SPP_KIND_RSP, 1, 58, 1, Bytes(all.begin(), all.begin() + 10)));
		sent_packets = 1;
		peer.write(packet_bytes(SPP_KIND_RSP, 1, 58, 2,
		                        Bytes(all.begin() + 10, all.begin() + 25)));
		sent_packets = 2;
		// Nothing may complete before the last packet.
		EXPECT_EQ(rsp.arg, 0u);
		// Set before the write, because the request may return as soon as the last packet is out;
		// set afterwards, the check for 3 could run first.
		sent_packets = 3;
		peer.write(
		    packet_bytes(SPP_KIND_RSP, 0, 58, 3, Bytes(all.begin() + 25, all.end())));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 58, 0, nullptr, 0, 5000, &rsp), 0);
	EXPECT_EQ(sent_packets, 3);
	module.join();
	EXPECT_EQ(rsp.total, 30u);
	// The packets carry 10, 15 and 5 bytes and the args 1, 2 and 3: total adds up the sizes, while
	// arg is that of the last packet.
	EXPECT_EQ(rsp.arg, 3u);
	EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 30), pattern(30));
}

TEST_F(Sender, DropsResponsesOfOtherTypesAndLateOnes)
{
	StdoutCapture out;
	uint8_t buf[4] = {};
	qv_spp_rsp rsp = record(buf, sizeof(buf));
	std::thread module([&] {
		peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 49, 9, { 1, 1, 1, 1 }));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 150, &rsp), -1);
	module.join();
	EXPECT_TRUE(out.contains("send req 50 timeout ret=-1\n"));
	EXPECT_EQ(mask_lines(out.text()), "qv_spp(N): send req 50 timeout ret=-1\n");

	// The answer that comes after the caller gave up changes nothing. The
	// indication behind it shows when the reader has passed it.
	CallbackLog inds;
	qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
	peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 9, { 2, 2, 2, 2 }));
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
	ASSERT_TRUE(inds.wait_for(1));
	// Shares buf with the timed-out record. rsp must still show filled 0 at the end, so neither
	// the late answer nor this one may be booked to it.
	qv_spp_rsp next = record(buf, sizeof(buf));
	std::thread module2([&] {
		peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 5, { 3, 3, 3, 3 }));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 5000, &next), 0);
	module2.join();
	EXPECT_EQ(rsp.filled, 0u);
	EXPECT_EQ(next.arg, 5u);
	EXPECT_EQ(buf[0], 3);
}

// The payload of an awaited response is read straight into the record. A
// sender whose deadline passes part-way through that payload returns with
// nothing written to its record afterwards, and the rest of the late packet
// is dropped, not given to the next request of the same type.
TEST_F(Sender, RecordIsLeftAloneOnceASenderTimedOutDuringItsPayload)
{
	Bytes buf(4096, 0);
	qv_spp_rsp rsp = record(buf.data(), buf.size());
	const Bytes late = packet_bytes(SPP_KIND_RSP, 0, 60, 1, pattern(4000));
	// The header and 1500 of the 4000 payload bytes, so the reader is in the middle of the payload
	// when the 300 ms run out.
	const size_t part = SPP_HEADER_SIZE + 1500;
	std::thread module([&] {
		peer.read_packet();
		peer.write(Bytes(late.begin(), late.begin() + part));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 60, 0, nullptr, 0, 300, &rsp), -1);
	module.join();
	EXPECT_EQ(rsp.filled, 0u);

	std::fill(buf.begin(), buf.end(), 0xEE);
	CallbackLog inds;
	qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
	// Delivers the missing 2500 bytes. The indication behind them gets through if the reader still
	// counts them as payload of the late packet and so stays in step with the stream.
	peer.write(Bytes(late.begin() + part, late.end()));
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
	ASSERT_TRUE(inds.wait_for(1));
	EXPECT_EQ(buf, Bytes(4096, 0xEE));

	Bytes next_buf(4096, 0);
	qv_spp_rsp next = record(next_buf.data(), next_buf.size());
	std::thread module2([&] {
		peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 60, 2, pattern(3000)));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 60, 0, nullptr, 0, 5000, &next), 0);
	module2.join();
	EXPECT_EQ(next.arg, 2u);
	EXPECT_EQ(next.total, 3000u);
	EXPECT_EQ(Bytes(next_buf.begin(), next_buf.begin() + 3000), pattern(3000));
	EXPECT_EQ(buf, Bytes(4096, 0xEE));
}

TEST_F(Sender, ASecondResponseDoesNotEndTheNextWaitEarly)
{
	uint8_t buf[4];
	qv_spp_rsp first = record(buf, sizeof(buf));
	std::atomic<bool> answered{ false };
	CallbackLog inds;
	qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
	std::thread module([&] {
		peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 1, { 1, 1, 1, 1 }));
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 2, { 2, 2, 2, 2 }));
		// The indication shows when the reader has passed the duplicate.
		peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
		peer.read_packet();
		EXPECT_TRUE(peer.quiet(200));
		// Set before the answer goes out: if the duplicate ended the second wait, that call would
		// return while this is still false.
		answered = true;
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 3, { 3, 3, 3, 3 }));
	});
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 5000, &first), 0);
	EXPECT_EQ(first.arg, 1u);
	// Makes sure the reader has passed the duplicate before the second request starts, so the
	// duplicate arrives with no request of its type waiting.
	ASSERT_TRUE(inds.wait_for(1));
	qv_spp_rsp second = record(buf, sizeof(buf));
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 5000, &second), 0);
	EXPECT_TRUE(answered);
	EXPECT_EQ(second.arg, 3u);
	EXPECT_EQ(first.total, 4u);
	module.join();
}

TEST_F(Sender, SecondSenderGivesUpAtItsDeadlineWhileTheFirstStillWaits)
{
	std::atomic<bool> first_written{ false }, second_returned{ false };
	std::atomic<bool> first_answered{ false };
	std::thread module([&] {
		Packet p = peer.read_packet();
		EXPECT_EQ(p.header.msg_type, 50);
		first_written = true;
		// Holds back the first answer until the second call has returned, so the second cannot be
		// let in by the first one finishing.
		EXPECT_TRUE(wait_until([&] { return second_returned.load(); }, 10s));
		EXPECT_TRUE(peer.quiet(100)); // the late request never went out
		first_answered = true;
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 0));
	});
	// The first request has no deadline and holds the endpoint until its
	// answer comes.
	std::thread first([&] {
		qv_spp_rsp rsp{};
		EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 0, &rsp), 0);
	});
	// The peer has read the first request by now, so the first sender already holds the endpoint
	// when the second one tries.
	ASSERT_TRUE(wait_until([&] { return first_written.load(); }));
	StdoutCapture out;
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 65, 0, nullptr, 0, 100, &rsp), -1);
	EXPECT_EQ(qv_last_error(), QV_E_TIMEOUT);
	EXPECT_FALSE(first_answered) << "the second request waited for the first's answer";
	EXPECT_EQ(mask_lines(out.text()), "qv_spp(N): send req 65 timeout ret=-1\n");
	second_returned = true;
	first.join();
	module.join();
}

// A peer whose response packets add up past 2^32 bytes: it claims full
// packets and the reader takes the payload reads at their word, so that no
// 4 GiB cross the test.
class Boundless
{
public:
	qv_spp_io io() { return { read, write, this, this }; }
	static constexpr uint32_t kFullPackets = 2048; // 2048 x 2 MiB = 2^32
	static constexpr uint32_t kLastPacket = 12;

private:
	static int write(void *ctx, uint8_t *, int len, int)
	{
		static_cast<Boundless *>(ctx)->requested = true;
		return len;
	}
	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *b = static_cast<Boundless *>(ctx);
		// Payload is delivered by count alone and buf stays as it is, which is why the test checks
		// the counters and not the bytes.
		if (b->payload_left) {
			const int n = std::min<int>(len, b->payload_left);
			b->payload_left -= n;
			return n;
		}
		// Nothing to deliver before the request or after the 2049th header. The sleep is at most
		// 10 ms, so the reader soon gets control back and a new request is soon seen.
		if (!b->requested || b->headers > kFullPackets) {
			std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
			return 0;
		}
		// headers counts those already delivered: at 0 to 2047 the next one announces 2 MiB with
		// more set, at 2048 it announces the final 12 bytes.
		const bool last = b->headers == kFullPackets;
		const uint32_t size = last ? kLastPacket : SPP_MAX_DATA;
		const Bytes h = header_bytes(SPP_KIND_RSP, !last, 51, 0, size);
		memcpy(buf, h.data(), h.size());
		b->headers++;
		b->payload_left = size;
		return static_cast<int>(h.size());
	}
	// Atomic because write sets it on the sending thread while read tests it on the reader thread.
	std::atomic<bool> requested{ false };
	uint32_t headers = 0; // reader thread only
	uint32_t payload_left = 0;
};

TEST(HugeResponse, TotalPast4GiBDoesNotWrapToASmallCount)
{
	Boundless peer;
	qv_spp *spp = init_endpoint(peer.io());
	ASSERT_NE(spp, nullptr);
	uint8_t buf[Boundless::kLastPacket] = {};
	qv_spp_rsp rsp{ buf, sizeof(buf), 0, 0, 0 };
	EXPECT_EQ(qv_spp_send_req(spp, 51, 0, nullptr, 0, 60000, &rsp), 0);
	qv_spp_uninit(spp);
	// The sum is 2^32 + 12, which 32 bits would cut to 12, exactly the size of buf, and so pass
	// for a complete short response. The count has to stop at UINT32_MAX instead.
	EXPECT_EQ(rsp.total, UINT32_MAX) << "the sum wrapped";
	EXPECT_EQ(rsp.filled, sizeof(buf));
}

TEST(BackToBack, ConcurrentRequestsGetTheirOwnResponsesDuringAFlood)
{
	qv::sim::SocketLink link;
	qv_spp *host = qv_spp_init(&link.host(), nullptr);
	qv_spp *module = qv_spp_init(&link.module(), nullptr);
	ASSERT_TRUE(host && module);

	// The module answers every request with its payload, type and arg.
	qv_spp_register_req_cb(
	    module,
	    [](void *ctx, uint16_t type, uint32_t arg, uint8_t *data, uint32_t size) {
		    qv_spp_send_rsp(static_cast<qv_spp *>(ctx), type, arg, data, size,
		                    QV_REQ_TIMEOUT_MS);
	    },
	    module);
	static std::atomic<int> ind_count, bad_inds;
	ind_count = 0;
	bad_inds = 0;
	qv_spp_register_ind_cb(
	    host,
	    [](void *, uint16_t type, uint32_t arg, uint8_t *data, uint32_t size) {
		    // Byte i of an indication is arg + i modulo 256, so a payload mixed with another
		    // packet's bytes fails. A wrong size skips the loop.
		    bool ok = type == 1 && size == 256;
		    for (uint32_t i = 0; ok && i < size; i++)
			    ok = data[i] == uint8_t(arg + i);
		    bad_inds += !ok;
		    ind_count++;
	    },
	    nullptr);

	std::atomic<bool> stop{ false };
	std::thread flood([&] {
		Bytes b(256);
		for (uint32_t n = 0; !stop; n++) {
			for (size_t i = 0; i < b.size(); i++)
				b[i] = uint8_t(n + i);
			qv_spp_send_ind(module, 1, n, b.data(), b.size(), QV_REQ_TIMEOUT_MS);
			std::this_thread::yield();
		}
	});
	std::vector<std::thread> senders;
	std::atomic<int> failures{ 0 };
	for (int t = 0; t < 4; t++)
		senders.emplace_back([&, t] {
			for (uint32_t i = 0; i < 300; i++) {
				// The thread number goes in the top byte and the round below it, so no two of the
				// 1200 requests share a word: thread 2, round 5 sends 0x02000005. An answer given
				// to the wrong sender shows in back and rsp.arg.
				uint32_t word = (t << 24) | i;
				uint32_t back = 0;
				qv_spp_rsp rsp{ reinterpret_cast<uint8_t *>(&back), 4, 0, 0, 0 };
				int r = qv_spp_send_req(host, 100 + t, word,
				                        reinterpret_cast<uint8_t *>(&word), 4,
				                        QV_REQ_TIMEOUT_MS, &rsp);
				failures +=
				    r != 0 || back != word || rsp.arg != word || rsp.total != 4;
			}
		});
	for (auto &s : senders)
		s.join();
	// The flood runs until the senders are done, to keep indications coming between their
	// responses. It sends through module, so it has to end before that endpoint is released.
	stop = true;
	flood.join();
	qv_spp_uninit(module);
	qv_spp_uninit(host);
	EXPECT_EQ(failures, 0);
	EXPECT_GT(ind_count, 0);
	EXPECT_EQ(bad_inds, 0);
}

TEST_F(Sender, SignalsDoNotFailTheWait)
{
	struct sigaction sa {
	};
	// An empty handler is enough to interrupt the wait; the default action of SIGUSR1 would end
	// the process.
	sa.sa_handler = [](int) {};
	sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: waits see EINTR

	pthread_t waiter = pthread_self();
	std::thread module([&] {
		peer.read_packet();
		for (int i = 0; i < 20; i++) {
			pthread_kill(waiter, SIGUSR1);
			std::this_thread::sleep_for(5ms);
		}
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 4));
	});
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 5000, &rsp), 0);
	EXPECT_EQ(rsp.arg, 4u);
	module.join();
	// Restored after the join, when the other thread has sent its last signal; one arriving later
	// would kill the test program.
	signal(SIGUSR1, SIG_DFL);
}

TEST_F(Sender, ZeroTimeoutMeansNoLimit)
{
	for (int timeout : { 0, -5 }) {
		std::thread module([&] {
			peer.read_packet();
			// If 0 or -5 were taken as a limit already passed, the call would fail during these
			// 300 ms. A request sent again would break the silence too.
			EXPECT_TRUE(peer.quiet(300));
			peer.write(packet_bytes(SPP_KIND_RSP, 0, 57, 3));
		});
		qv_spp_rsp rsp{};
		EXPECT_EQ(qv_spp_send_req(spp, 57, -2, nullptr, 0, timeout, &rsp), 0);
		EXPECT_EQ(rsp.arg, 3u);
		module.join();
	}
}
