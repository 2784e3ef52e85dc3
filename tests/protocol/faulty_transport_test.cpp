// Transports that fail, time out, move short counts or break their contract.

#include "capture.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include <unistd.h>

using namespace qv::test;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Wraps the host end of a socket link and misbehaves on demand.
struct Faults {
	std::atomic<int> read_error{ 0 };     // reads return this when non-zero
	std::atomic<bool> over_read{ false }; // the next read claims one byte too many
	std::atomic<int> write_result{ 1 };   // <= 0: writes return it
	std::atomic<int> write_chunk{ 0 };    // > 0: writes move at most this many bytes
	std::atomic<int> slow_write_ms{ 0 };  // writes first sleep this long
	std::atomic<int> reads{ 0 };
	std::atomic<int> writes{ 0 };
	std::atomic<int> failed_reads{ 0 };
	std::atomic<int> partial_packet_reads{ 0 }; // reads of no multiple of 1024 bytes
	qv_spp_io inner;

	// The next reads give these results in turn (0: read as usual).
	void script_reads(std::vector<int> results)
	{
		std::lock_guard lock(script_lock);
		script.assign(results.begin(), results.end());
	}
	bool script_done()
	{
		std::lock_guard lock(script_lock);
		return script.empty();
	}

	// While held, writes wait before they begin, their sender holding the
	// endpoint.
	void hold_writes()
	{
		std::lock_guard lock(gate_lock);
		held = true;
	}
	void release_writes()
	{
		{
			std::lock_guard lock(gate_lock);
			held = false;
		}
		gate.notify_all();
	}

	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *f = static_cast<Faults *>(ctx);
		f->reads++;
		if (len % 1024 != 0)
			f->partial_packet_reads++;
		int e = f->next_scripted();
		if (e == 0)
			e = f->read_error.load();
		if (e != 0) {
			f->failed_reads++;
			return e;
		}
		int r = f->inner.read_fn(f->inner.read_ctx, buf, len, timeout_ms);
		if (r > 0 && f->over_read.exchange(false))
			return len + 1;
		return r;
	}

	static int write(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *f = static_cast<Faults *>(ctx);
		f->writes++;
		f->pass_gate();
		if (int ms = f->slow_write_ms.load())
			std::this_thread::sleep_for(std::chrono::milliseconds(ms));
		if (f->write_result <= 0)
			return f->write_result;
		int chunk = f->write_chunk ? std::min(len, f->write_chunk.load()) : len;
		return f->inner.write_fn(f->inner.write_ctx, buf, chunk, timeout_ms);
	}

private:
	void pass_gate()
	{
		std::unique_lock lock(gate_lock);
		gate.wait(lock, [&] { return !held; });
	}

	int next_scripted()
	{
		std::lock_guard lock(script_lock);
		if (script.empty())
			return 0;
		int e = script.front();
		script.pop_front();
		return e;
	}

	std::mutex script_lock;
	std::deque<int> script;
	std::mutex gate_lock;
	std::condition_variable gate;
	bool held = false;
};

class FaultyTransport : public testing::Test
{
protected:
	void SetUp() override
	{
		faults.inner = link.host();
		qv_spp_io io{ Faults::read, Faults::write, &faults, &faults };
		spp = init_endpoint(io);
		ASSERT_NE(spp, nullptr);
		qv_spp_register_ind_cb(spp, CallbackLog::record, &inds);
	}
	void TearDown() override { qv_spp_uninit(spp); }

	qv::sim::SocketLink link;
	RawPeer peer{ link };
	Faults faults;
	qv_spp *spp = nullptr;
	CallbackLog inds;
};

} // namespace

TEST_F(FaultyTransport, WriteThatMovesNothingFailsTheMessage)
{
	faults.write_result = 0;
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 1000, &rsp), -1);
	EXPECT_EQ(qv_spp_send_ind(spp, 1, 0, nullptr, 0, 1000), -1);
}

TEST_F(FaultyTransport, WriteErrorIsPassedOnAndLeavesNoRegistration)
{
	StdoutCapture out;
	faults.write_result = -4;
	uint8_t buf[4] = {};
	qv_spp_rsp rsp{ buf, 4, 0, 0, 0 };
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 1000, &rsp), -4);
	EXPECT_FALSE(out.contains("timeout"));

	// A response arriving now finds nobody waiting: the record is untouched.
	peer.write(packet_bytes(SPP_KIND_RSP, 0, 50, 1, { 9, 9, 9, 9 }));
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
	ASSERT_TRUE(inds.wait_for(1));
	EXPECT_EQ(rsp.total, 0u);
	EXPECT_EQ(buf[0], 0);
}

TEST_F(FaultyTransport, ShortWritesAreContinuedUntilThePacketIsWhole)
{
	faults.write_chunk = 3;
	Bytes data(1000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = i;
	EXPECT_EQ(qv_spp_send_ind(spp, 2, 8, data.data(), data.size(), 5000), 0);
	Packet p = peer.read_packet();
	EXPECT_EQ(p.header.msg_type, 2);
	EXPECT_EQ(p.payload, data);
}

TEST_F(FaultyTransport, PartialWriteWhenTheDeadlinePassesIsAFailure)
{
	faults.write_chunk = 4;
	faults.slow_write_ms = 60;
	EXPECT_EQ(qv_spp_send_ind(spp, 2, 8, nullptr, 0, 100), -1);
}

TEST_F(FaultyTransport, DeadlinePassedBeforeAnyWriteSendsNothing)
{
	if (!lock_waits_visible())
		GTEST_SKIP() << "a thread's wait for a lock cannot be seen here (user-mode emulator)";
	// The first sender holds the endpoint in its first write, for longer
	// than the second sender's time-out.
	faults.hold_writes();
	std::thread first([&] { EXPECT_EQ(qv_spp_send_ind(spp, 1, 0, nullptr, 0, 0), 0); });
	const bool first_writing = wait_until([&] { return faults.writes == 1; });

	const auto timeout = 20ms;
	std::atomic<pid_t> second_tid{ 0 };
	int second_result = 0, second_reason = 0;
	std::thread second([&] {
		second_tid = gettid();
		second_result = qv_spp_send_ind(spp, 2, 8, nullptr, 0, timeout.count());
		second_reason = qv_last_error();
	});
	// Once it waits for the endpoint it has taken its deadline, which
	// passes within one time-out from then.
	const bool second_waiting = wait_until(
	    [&] { return second_tid != 0 && waits_on_lock_inside(second_tid, spp); }, 10s);
	const bool nothing_written = peer.quiet(timeout.count());
	faults.release_writes();
	first.join();
	second.join();

	ASSERT_TRUE(first_writing);
	ASSERT_TRUE(second_waiting);
	EXPECT_TRUE(nothing_written);
	EXPECT_EQ(second_result, -1);
	EXPECT_EQ(second_reason, QV_E_TIMEOUT);
	EXPECT_EQ(faults.writes, 1); // the second sender never reached the transport
	EXPECT_EQ(peer.read_packet().header.msg_type, 1);
	EXPECT_TRUE(peer.quiet(0));
}

TEST_F(FaultyTransport, SenderKeepsWritingUntilItsDeadlineHasPassed)
{
	// Writes of a few bytes each, on a link that keeps up: the sender checks
	// its deadline between them, also during its last millisecond.
	faults.write_chunk = 4;
	std::atomic<bool> returned{ false };
	std::thread module([&] { peer.discard_until(returned); });
	const Bytes data(1 << 20);
	const auto timeout = 20ms;
	const auto start = std::chrono::steady_clock::now();
	const int r = qv_spp_send_ind(spp, 2, 8, data.data(), data.size(), timeout.count());
	const auto took = std::chrono::steady_clock::now() - start;
	returned = true;
	module.join();
	ASSERT_EQ(r, -1) << "the payload went out within the time-out";
	// Not a moment earlier: a sender that stopped with time left would fail
	// a message that could still have gone out.
	EXPECT_GE(took, timeout);
}

TEST_F(FaultyTransport, ReadsThatKeepFailingEndTheAwaitedResponse)
{
	StdoutCapture out;
	std::thread unplug([&] {
		peer.read_packet();
		faults.read_error = -4;
	});
	auto start = std::chrono::steady_clock::now();
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 53, 0, nullptr, 0, 20000, &rsp), -4);
	EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
	unplug.join();
	EXPECT_TRUE(out.contains("send req 53 timeout ret=-4\n"));
	EXPECT_TRUE(out.contains("read data failed! size=1024, ret=-4\n"));
}

TEST_F(FaultyTransport, ReadsThatKeepFailingEndAWaitWithoutDeadline)
{
	std::thread unplug([&] {
		peer.read_packet();
		faults.read_error = -19;
	});
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 57, -2, nullptr, 0, 0, &rsp), -19);
	unplug.join();
}

// Failed reads while a request waits: a single one, or one broken off by a
// read that times out, fails nothing; two in a row end the wait with the
// first one's code.
struct FailedReadsCase {
	const char *name;
	std::vector<int> reads; // results of the reads after the request went out
	int result;             // of the request
};

void PrintTo(const FailedReadsCase &c, std::ostream *os)
{
	*os << c.name;
}

class FailedReads : public FaultyTransport, public testing::WithParamInterface<FailedReadsCase>
{
};

TEST_P(FailedReads, EndTheWaitOnlyTwoInARow)
{
	const FailedReadsCase &c = GetParam();
	StdoutCapture out;
	std::thread module([&] {
		peer.read_packet();
		faults.script_reads(c.reads);
		ASSERT_TRUE(wait_until([&] { return faults.script_done(); }, 10s));
		// The reader has made the last scripted read: it has not failed
		// the request, or has already done so.
		peer.write(packet_bytes(SPP_KIND_RSP, 0, 54, 0, { 5 }));
	});
	uint8_t got = 0;
	qv_spp_rsp rsp{ &got, 1, 0, 0, 0 };
	EXPECT_EQ(qv_spp_send_req(spp, 54, 0, nullptr, 0, 20000, &rsp), c.result);
	module.join();
	EXPECT_EQ(got, c.result == 0 ? 5 : 0);
	EXPECT_EQ(out.contains("send req 54 timeout"), c.result != 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedReads,
                         testing::Values(FailedReadsCase{ "one", { -5 }, 0 },
                                         FailedReadsCase{ "two_apart", { -5, 0, -7 }, 0 },
                                         FailedReadsCase{ "two_in_a_row", { -5, -19 }, -5 },
                                         FailedReadsCase{ "three_in_a_row", { -7, -5, -19 }, -7 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FaultyTransport, FailingReadsReportOncePerReadAndPause)
{
	StdoutCapture out;
	faults.read_error = -5;
	ASSERT_TRUE(out.wait_for("read data failed! size=1024, ret=-5\n", 3));
	int reads = faults.reads;
	std::this_thread::sleep_for(300ms);
	// Paused between reads: a handful, not thousands.
	EXPECT_LE(faults.reads - reads, 4);
	auto start = std::chrono::steady_clock::now();
	qv_spp_uninit(spp);
	spp = nullptr;
	EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
	EXPECT_EQ(out.count("read data failed!"), size_t(faults.failed_reads.load()));
}

TEST_F(FaultyTransport, ReadReturningMoreThanAskedIsAFailedReadAndTheReaderResyncs)
{
	StdoutCapture out;
	faults.over_read = true;
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 1, { 1, 2, 3 }));
	ASSERT_TRUE(out.wait_for("read data failed! size=1024, ret=1025\n"));
	peer.write(packet_bytes(SPP_KIND_IND, 0, 3, 3, { 7 }));
	ASSERT_TRUE(wait_until([&] {
		for (const auto &c : inds.calls())
			if (c.msg_type == 3)
				return true;
		return false;
	}));
}

TEST_F(FaultyTransport, SearchingThroughALongRunWithoutMagicTakesFewReads)
{
	// A host that joins a stream in the middle of a large payload.
	std::thread writer([&] {
		peer.write(Bytes(600000, 0x55));
		peer.write(packet_bytes(SPP_KIND_IND, 0, 2, 9, { 1, 2, 3 }));
	});
	ASSERT_TRUE(inds.wait_for(1));
	writer.join();
	EXPECT_EQ(inds.calls()[0].data, (Bytes{ 1, 2, 3 }));
	// 16 bytes a read would take 37,500 reads.
	EXPECT_LT(faults.reads, 200);
}

// A header whose payload came in the same transfer: the reader asked for
// whole packets and took the payload from what that read brought.
TEST_F(FaultyTransport, HeadersAreReadInWholePacketsAndTheirPayloadsKept)
{
	const size_t sizes[] = { 0, 1, 511, 1008 };
	for (size_t i = 0; i < std::size(sizes); i++) {
		Bytes data(sizes[i], uint8_t(0x40 + i));
		peer.write(packet_bytes(SPP_KIND_IND, 0, 4, i, data));
		ASSERT_TRUE(inds.wait_for(i + 1));
		EXPECT_EQ(inds.calls()[i].data, data);
	}
	EXPECT_EQ(faults.partial_packet_reads, 0);
}

TEST_F(FaultyTransport, ReadTimeoutsAreSilent)
{
	StdoutCapture out;
	peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 1));
	ASSERT_TRUE(inds.wait_for(1));
	int reads = faults.reads;
	// The next read returns 0 after its time-out, and the reader reads again.
	ASSERT_TRUE(wait_until([&] { return faults.reads >= reads + 1; }, 3s));
	EXPECT_EQ(out.text(), "");
}

// Magic bytes that start no header: the search takes them in whole-packet
// reads like any other bytes, not one byte per read.
TEST_F(FaultyTransport, ARunOfMagicBytesCostsWholePacketReads)
{
	std::thread writer([&] {
		peer.write(Bytes(64 << 10, SPP_MAGIC));
		peer.write(packet_bytes(SPP_KIND_IND, 0, 2, 9, { 1, 2, 3 }));
	});
	ASSERT_TRUE(inds.wait_for(1));
	writer.join();
	EXPECT_EQ(inds.calls()[0].data, (Bytes{ 1, 2, 3 }));
	EXPECT_LE(faults.reads, 64 + 2);
	EXPECT_EQ(faults.partial_packet_reads, 0);
}
