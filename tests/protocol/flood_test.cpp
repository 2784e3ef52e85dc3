// A module that floods the link with packets the host cannot use while it
// answers requests: the answers still come through, and the host's log stays
// readable.

#include "capture.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <sys/socket.h>

using namespace qv::test;
using Bytes = std::vector<uint8_t>;

namespace {

struct FloodCase {
	const char *name;
	Bytes unit; // repeated to fill each flood write
	friend void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.name; }
};

// One peer thread: between flood writes of 64 KiB it answers the request
// that has come, so that each answer is queued behind at most one write.
class Flooder
{
public:
	Flooder(RawPeer &peer, const Bytes &unit) : peer_(peer)
	{
		while (flood_.size() < (64u << 10))
			flood_.insert(flood_.end(), unit.begin(), unit.end());
		thread_ = std::thread([this] { run(); });
	}
	~Flooder()
	{
		stop_ = true;
		thread_.join();
	}
	uint64_t flooded() const { return flooded_; }

private:
	void run()
	{
		while (!stop_) {
			if (!peer_.quiet(0)) {
				const Packet p = peer_.read_packet();
				peer_.write(packet_bytes(SPP_KIND_RSP, 0, p.header.msg_type, 0));
			}
			peer_.write(flood_);
			flooded_ += flood_.size();
		}
	}

	RawPeer &peer_;
	Bytes flood_;
	std::atomic<bool> stop_{ false };
	std::atomic<uint64_t> flooded_{ 0 };
	std::thread thread_;
};

class Flood : public testing::TestWithParam<FloodCase>
{
protected:
	void SetUp() override
	{
		// A USB link queues nothing ahead of what the host reads: keep the
		// socket from queueing megabytes of flood ahead of each answer.
		const int size = 64 << 10;
		ASSERT_EQ(setsockopt(link.module_fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
		spp = init_endpoint(link.host());
		ASSERT_NE(spp, nullptr);
	}
	void TearDown() override { qv_spp_uninit(spp); }

	qv::sim::SocketLink link;
	RawPeer peer{ link };
	qv_spp *spp = nullptr;
};

} // namespace

TEST_P(Flood, RequestsAreAnsweredWithinTheirDeadlineAndLinesAreLimited)
{
	StdoutCapture out;
	int failed = 0;
	const auto start = std::chrono::steady_clock::now();
	{
		Flooder flooder(peer, GetParam().unit);
		ASSERT_TRUE(wait_until([&] { return flooder.flooded() >= (1u << 20); }));
		for (int i = 0; i < 20; i++) {
			qv_spp_rsp rsp{};
			failed += qv_spp_send_req(spp, 50, 0, nullptr, 0, 2000, &rsp) != 0;
		}
	}
	EXPECT_EQ(failed, 0);
	// Once its second is over, the next unexpected packet brings the count
	// of the lines skipped.
	const Bytes stray = packet_bytes(SPP_KIND_ACK, 0, 7, 1);
	EXPECT_TRUE(wait_until(
	    [&] {
		    peer.write(stray);
		    return out.contains(" lines about unexpected packets skipped\n");
	    },
	    std::chrono::seconds(5)));
	// Each second prints at most 10 of the per-packet lines (they end
	// without a newline), and after it one line that counts the rest.
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
	                         std::chrono::steady_clock::now() - start)
	                         .count() +
	                     1;
	const size_t per_packet =
	    out.count("callback is not registerd: ") + out.count("Unsuported protocol ACK: ");
	EXPECT_LE(per_packet, 10u * seconds);
	EXPECT_LE(out.count(" lines about unexpected packets skipped\n"), size_t(seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Flood,
    testing::Values(FloodCase{ "UnregisteredRequests", header_bytes(SPP_KIND_REQ, 0, 7, 1, 0) },
                    FloodCase{ "Acks", header_bytes(SPP_KIND_ACK, 0, 7, 1, 0) },
                    FloodCase{ "MagicBytes", Bytes(64, SPP_MAGIC) }),
    [](const auto &info) { return std::string(info.param.name); });
