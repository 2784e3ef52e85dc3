// What the module records of the traffic it receives, and how it copes with
// traffic that is not well formed.
#include "harness.h"

#include "spp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qv::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Recorder, KeepsEveryPacketWithBoundedBytesAndGathersLongRequests)
{
	Rig rig;
	rig.module().set_record_limit(100);
	const uint32_t count = SPP_MAX_DATA / QV_ENTRY_SIZE + 1;
	std::vector<uint8_t> entries(size_t(count) * QV_ENTRY_SIZE);
	for (size_t i = 0; i < entries.size(); i++)
		entries[i] = uint8_t(i * 7 + i / 251);
	ASSERT_EQ(rig.ask(QV_MSG_SET_BLOB_PARMS, count, entries).arg, kOk);
	EXPECT_TRUE(rig.module().blob_parms() == entries);

	const Record r = rig.module().received();
	ASSERT_EQ(r.size(), 2u);
	const std::span<const uint8_t> all(entries);
	const std::span<const uint8_t> parts[] = { all.first(SPP_MAX_DATA),
		                                   all.subspan(SPP_MAX_DATA) };
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(r[i].kind, SPP_KIND_REQ);
		EXPECT_EQ(r[i].msg_type, QV_MSG_SET_BLOB_PARMS);
		EXPECT_EQ(r[i].arg, count);
		EXPECT_EQ(r[i].more(), i == 0);
		EXPECT_EQ(r[i].size, parts[i].size());
		EXPECT_EQ(r[i].sum, checksum_of(parts[i]));
		const size_t kept = std::min<size_t>(100, parts[i].size());
		EXPECT_EQ(r[i].head,
		          std::vector<uint8_t>(parts[i].begin(), parts[i].begin() + kept));
	}
}

TEST(Recorder, RecordsEveryKindButAnswersOnlyRequests)
{
	Rig rig;
	ASSERT_EQ(qv_spp_send_ind(rig.host(), 7, 70, nullptr, 0, 1000), 0);
	ASSERT_EQ(qv_spp_send_rsp(rig.host(), QV_MSG_PING, 71, nullptr, 0, 1000), 0);
	ASSERT_EQ(rig.ask(QV_MSG_PING, 72).result, 0);
	const Record r = rig.module().received();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[0].kind, SPP_KIND_IND);
	EXPECT_EQ(r[0].flags, SPP_KIND_IND << SPP_FLAG_KIND_SHIFT);
	EXPECT_EQ(r[1].kind, SPP_KIND_RSP);
	EXPECT_EQ(r[2].arg, 72u);
	EXPECT_EQ(rig.module().stats().answers, 1u);
}

TEST(Recorder, WaitEndsAtTheDeadlineWhenNothingComes)
{
	Rig rig;
	const auto start = Clock::now();
	EXPECT_FALSE(rig.module().wait_received([](const Record &r) { return !r.empty(); }, 100ms));
	EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(Recorder, WaitEndsWhenThePredicateHolds)
{
	RawRig rig;
	rig.send(SPP_KIND_REQ, QV_MSG_FIRST_BOX_IMAGE, 0);
	EXPECT_TRUE(rig.module().wait_received([](const Record &r) {
		return r.size() == 1 && r[0].msg_type == QV_MSG_FIRST_BOX_IMAGE;
	}));
}

// Random bytes (with no magic byte, so that no header hides in them), a header
// announcing more than one packet may carry, a request cut short by a request
// of another type, and then a ping: the ping is answered.
TEST(Robustness, SkipsWhatIsNotAPacket)
{
	RawRig rig;
	std::mt19937 random(1234);
	std::vector<uint8_t> noise(64 << 10);
	for (uint8_t &b : noise)
		b = uint8_t(random());
	std::replace(noise.begin(), noise.end(), uint8_t(SPP_MAGIC), uint8_t(0));
	rig.write(noise);

	spp_header big;
	build_header(SPP_KIND_REQ, 0, QV_MSG_PING, 0, SPP_MAX_DATA + 1, &big);
	rig.write({ reinterpret_cast<const uint8_t *>(&big), sizeof(big) });

	rig.send(SPP_KIND_REQ, QV_MSG_SET_BLOB_PARMS, 2, std::vector<uint8_t>(16), true);
	rig.send(SPP_KIND_REQ, QV_MSG_PING, 0);
	RawRig::Packet p = rig.read_packet();
	EXPECT_EQ(p.header.msg_type, QV_MSG_PING);
	EXPECT_EQ(rig.module().stats().discarded_bytes, noise.size() + sizeof(big));
	EXPECT_TRUE(rig.module().blob_parms().empty());
}

TEST(Robustness, SurvivesValidHeadersWithRandomFields)
{
	Rig rig;
	std::mt19937 random(99);
	for (int i = 0; i < 300; i++) {
		const uint8_t kind = uint8_t(random() % 4);
		const uint16_t type = uint16_t(random() % 70);
		const uint32_t arg = random() % 3 == 0 ? uint32_t(random()) : random() % 8;
		std::vector<uint8_t> payload(random() % 64);
		for (uint8_t &b : payload)
			b = uint8_t(random());
		spp_header h;
		build_header(kind, uint8_t(random() % 8 == 0), type, arg,
		             static_cast<uint32_t>(payload.size()), &h);
		const qv_spp_io &io = rig.link().host();
		// Written as one message, so no answer is awaited for any of them.
		ASSERT_EQ(
		    io.write_fn(io.write_ctx, reinterpret_cast<uint8_t *>(&h), sizeof(h), 1000),
		    int(sizeof(h)));
		if (!payload.empty()) {
			ASSERT_EQ(
			    io.write_fn(io.write_ctx, payload.data(), int(payload.size()), 1000),
			    int(payload.size()));
		}
	}
	// A request that was left open is ended by the ping.
	EXPECT_EQ(rig.ask(QV_MSG_PING, 0).result, 0);
	EXPECT_TRUE(rig.module().wait_received([](const Record &r) { return r.size() == 301; }));
}

TEST(Robustness, TransportWithoutFunctionsServesNothing)
{
	Module module{ qv_spp_io{} };
	EXPECT_TRUE(module.received().empty());
}

} // namespace
} // namespace qv::sim::test
