// Scripted answers: delays, drops, wrong sizes, splits, garbage, reserved
// bits, other args, a caller's own answers, and a module that vanishes.
#include "harness.h"

#include "spp_wire.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStart = uint32_t(QV_UPLOAD_ARG_START);
constexpr uint32_t kEnd = uint32_t(QV_UPLOAD_ARG_END);

const std::vector<uint8_t> kVersion = words({ kFirmwareVersion, kHardwareRevision, kSerialNumber });

// One scripted exchange: the request to send, the rule the module is given first, and what the
// endpoint must hand back once it has joined split packets and skipped garbage.
struct ScriptCase {
	const char *name;
	uint16_t type;
	uint32_t arg;
	std::vector<uint8_t> payload;
	Rule rule;
	uint32_t want_arg;
	std::vector<uint8_t> want_payload;
};

// gtest finds this by argument-dependent lookup and prints a failed case by its name instead of
// dumping the struct's bytes.
void PrintTo(const ScriptCase &c, std::ostream *os)
{
	*os << c.name;
}

class ScriptedAnswer : public ::testing::TestWithParam<ScriptCase>
{
};

// The rule applies once: the same request afterwards gets the normal answer.
TEST_P(ScriptedAnswer, ReachesTheEndpointOnceAsScripted)
{
	const ScriptCase &c = GetParam();
	Rig rig;
	rig.module().add_rule(c.rule);
	Answer a = rig.ask(c.type, c.arg, c.payload);
	ASSERT_EQ(a.result, 0);
	EXPECT_EQ(a.arg, c.want_arg);
	EXPECT_EQ(a.total, c.want_payload.size());
	EXPECT_EQ(a.payload, c.want_payload);
	// Only the version cases ask twice, with kVersion as the normal answer to compare with.
	// Repeating unanswered_request_answered would run into the timeout, since the module normally
	// leaves that request unanswered.
	if (c.type == QV_MSG_VERSION) {
		Answer again = rig.ask(c.type, c.arg, c.payload);
		EXPECT_EQ(again.arg, kOk);
		EXPECT_EQ(again.payload, kVersion);
	}
}

// n must not exceed v.size(), or the end iterator would point past the vector.
std::vector<uint8_t> head(const std::vector<uint8_t> &v, size_t n)
{
	return { v.begin(), v.begin() + n };
}

// The test expects 0xA5 for a byte that payload_size adds beyond the normal answer:
// padded(kVersion, 13) is the 12 version bytes and one 0xA5.
std::vector<uint8_t> padded(std::vector<uint8_t> v, size_t n)
{
	v.resize(n, 0xA5);
	return v;
}

// kVersion is three 4-byte words, 12 bytes, so a payload_size of 11 cuts one byte and 13 adds one.
// split_at holds offsets into the payload, not lengths: { 3, 9 } gives packets of 3, 6 and 3
// bytes, and { 0, 0, 12 } gives 0, 0, 12 and 0. The endpoint must join either into the same 12
// bytes. In the last three cases the rule sets the answer's arg; .answer = true is needed where
// the module would otherwise send nothing.
INSTANTIATE_TEST_SUITE_P(
    Module, ScriptedAnswer,
    ::testing::Values(
        ScriptCase{ "payload_one_byte_short",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .payload_size = 11u },
                    kOk,
                    head(kVersion, 11) },
        ScriptCase{ "payload_one_byte_long",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .payload_size = 13u },
                    kOk,
                    padded(kVersion, 13) },
        ScriptCase{ "payload_replaced",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .payload = letters(3) },
                    kOk,
                    letters(3) },
        ScriptCase{ "split_in_three",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .split_at = { 3, 9 } },
                    kOk,
                    kVersion },
        ScriptCase{ "split_with_empty_packets",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .split_at = { 0, 0, 12 } },
                    kOk,
                    kVersion },
        ScriptCase{ "garbage_before",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .garbage_before = { 0xD1, 0x00, 0x42 } },
                    kOk,
                    kVersion },
        ScriptCase{ "reserved_bits",
                    QV_MSG_VERSION,
                    0,
                    {},
                    { .msg_type = QV_MSG_VERSION, .reserved_flags = 0x3E, .reserved = 0xFFFF },
                    kOk,
                    kVersion },
        ScriptCase{ "announcement_refused",
                    QV_MSG_UPDATE_MODEL,
                    kStart,
                    words({ 5 }),
                    { .msg_type = QV_MSG_UPDATE_MODEL, .request_arg = kStart, .arg = 7u },
                    7,
                    {} },
        ScriptCase{ "verdict_replaced",
                    QV_MSG_UPDATE_FIRMWARE,
                    kEnd,
                    words({ 0 }),
                    { .msg_type = QV_MSG_UPDATE_FIRMWARE, .arg = 3u },
                    3,
                    {} },
        ScriptCase{ "unanswered_request_answered",
                    QV_MSG_FIRST_BOX_IMAGE,
                    0,
                    {},
                    { .msg_type = QV_MSG_FIRST_BOX_IMAGE, .answer = true, .arg = 9u },
                    9,
                    {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Scripts, DelayHoldsTheAnswerBack)
{
	Rig rig;
	rig.module().add_rule({ .msg_type = QV_MSG_PING, .delay = 300ms });
	auto start = Clock::now();
	ASSERT_EQ(rig.ask(QV_MSG_PING, 0).result, 0);
	EXPECT_GE(Clock::now() - start, 300ms);
	// The first ping used up the rule, so the second must come back in less than the 300 ms delay.
	start = Clock::now();
	ASSERT_EQ(rig.ask(QV_MSG_PING, 0).result, 0);
	EXPECT_LT(Clock::now() - start, 300ms);
}

TEST(Scripts, DropOnceOrAlways)
{
	for (int uses : { 1, Rule::kAlways }) {
		Rig rig;
		rig.module().add_rule({ .msg_type = QV_MSG_PING, .uses = uses, .drop = true });
		EXPECT_EQ(rig.ask(QV_MSG_PING, 0, {}, 0, 200).result, -1);
		// With uses = 1 the first ping takes the rule and times out with -1, and the second gets
		// 0. With kAlways both time out.
		EXPECT_EQ(rig.ask(QV_MSG_PING, 0, {}, 0, 200).result, uses == 1 ? 0 : -1);
		// Other messages are not touched.
		EXPECT_EQ(rig.ask(QV_MSG_VERSION, 0).result, 0);
	}
}

TEST(Scripts, RuleMatchesTheRequestArg)
{
	Rig rig;
	rig.module().add_rule({ .msg_type = QV_MSG_GET_FRAME,
	                        .request_arg = QV_FRAME_DATA_ARG,
	                        .payload_size = 614399u });
	// Arg 0 neither matches nor uses up the rule: this request gets its normal 20 bytes, and the
	// rule is still there for the data request.
	Answer info = rig.ask(QV_MSG_GET_FRAME, 0);
	EXPECT_EQ(info.total, 20u);
	// The default capacity, 64 << 10 = 65536 bytes, is too small for this answer, so the room is
	// passed in; the scripted total is one byte below it.
	Answer data = rig.ask(QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG, {}, 614400);
	EXPECT_EQ(data.total, 614399u);
	EXPECT_EQ(data.arg, kOk);
}

TEST(Scripts, SplitGarbageAndReservedBitsAreOnTheWire)
{
	RawRig rig;
	const std::vector<uint8_t> garbage = { 0x00, 0xD1, 0x13 };
	// The rule asks for all eight flag bits, but only those in SPP_FLAG_RESERVED may change: the
	// kind and the more bit checked below must still be right.
	rig.module().add_rule({ .msg_type = QV_MSG_VERSION,
	                        .split_at = { 4 },
	                        .garbage_before = garbage,
	                        .reserved_flags = 0xFF,
	                        .reserved = 0xBEEF });
	rig.send(SPP_KIND_REQ, QV_MSG_VERSION, 0);
	// The garbage has to be taken off the raw stream first, as read_packet() needs a valid header
	// at once. It precedes the first packet only, so the second follows directly.
	EXPECT_EQ(rig.read(garbage.size()), garbage);
	RawRig::Packet first = rig.read_packet();
	RawRig::Packet last = rig.read_packet();
	for (const RawRig::Packet *p : { &first, &last }) {
		EXPECT_EQ(p->header.flags & SPP_FLAG_RESERVED, SPP_FLAG_RESERVED);
		EXPECT_EQ(p->header.reserved, 0xBEEF);
		EXPECT_EQ(header_kind(p->header), SPP_KIND_RSP);
		// Summing the whole header, its checksum field included, gives 0 only if the checksum was
		// made over the reserved values too.
		EXPECT_EQ(checksum(&p->header), 0);
	}
	EXPECT_TRUE(header_more(first.header));
	EXPECT_FALSE(header_more(last.header));
	EXPECT_EQ(first.payload, head(kVersion, 4));
	EXPECT_EQ(last.payload, std::vector<uint8_t>(kVersion.begin() + 4, kVersion.end()));
}

TEST(Scripts, InjectedBytesGoOutBetweenPackets)
{
	RawRig rig;
	const std::vector<uint8_t> garbage = { 0xD1, 0xD1, 0x00, 0x7F, 0xD1 };
	rig.module().inject(garbage);
	rig.send(SPP_KIND_REQ, QV_MSG_PING, 0);
	EXPECT_EQ(rig.read(garbage.size()), garbage);
	EXPECT_EQ(rig.read_packet().header.msg_type, QV_MSG_PING);
}

TEST(Scripts, EndpointRecoversFromInjectedGarbage)
{
	Rig rig;
	std::vector<uint8_t> garbage(100, 0xD1);
	garbage.push_back(0x40);
	rig.module().inject(garbage);
	// The endpoint has to drop all 101 bytes and still find the answer's header right behind them.
	EXPECT_EQ(rig.ask(QV_MSG_VERSION, 0).payload, kVersion);
}

TEST(Scripts, ResponderSuppliesWholeAnswers)
{
	Rig rig;
	std::mutex mu;
	std::vector<std::pair<uint16_t, bool>> seen; // type, had a normal answer
	rig.module().set_responder(
	    [&](const Request &req, const Reply *normal) -> std::optional<Reply> {
		    {
			    // The responder and the test body share seen, so both hold mu while they touch it.
			    // normal is null when the module would send no answer, as for
			    // QV_MSG_FIRST_BOX_IMAGE.
			    std::lock_guard lock(mu);
			    seen.emplace_back(req.msg_type, normal != nullptr);
		    }
		    if (req.msg_type != QV_MSG_VERSION)
			    return std::nullopt;
		    Reply r;
		    // a sets more, so the endpoint joins both payloads, 5 + 7 = 12 bytes, and reports the
		    // arg of the last packet, 42 and not 1.
		    OutPacket a{ .more = true,
			         .msg_type = QV_MSG_VERSION,
			         .arg = 1,
			         .garbage_before = { 0xD1 },
			         .payload = letters(5) };
		    OutPacket b{ .msg_type = QV_MSG_VERSION, .arg = 42, .payload = letters(7) };
		    r.packets = { a, b };
		    return r;
	    });
	Answer v = rig.ask(QV_MSG_VERSION, 0);
	EXPECT_EQ(v.arg, 42u);
	EXPECT_EQ(v.total, 12u);
	ASSERT_EQ(rig.tell(QV_MSG_FIRST_BOX_IMAGE, 0), 0);
	// Without an answer of its own the module answers normally.
	EXPECT_EQ(rig.ask(QV_MSG_GET_CAMERA_CONFIG, 0).payload, words({ 640, 480, 30, 1 }));

	// The config request was answered after the unanswered one was sent, so by now the responder
	// has seen all three, in this order.
	std::lock_guard lock(mu);
	const std::vector<std::pair<uint16_t, bool>> want = { { QV_MSG_VERSION, true },
		                                              { QV_MSG_FIRST_BOX_IMAGE, false },
		                                              { QV_MSG_GET_CAMERA_CONFIG, true } };
	EXPECT_EQ(seen, want);
}

TEST(Scripts, VanishedModuleNeitherAnswersNorReads)
{
	Rig rig;
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ 16, 8, 500, 1 })).arg, kOk);
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 1).arg, kOk);
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
	rig.module().vanish();
	// The video was on when vanish() was called, so both values are taken after it returned;
	// earlier ones could miss a frame still being counted.
	const size_t packets = rig.module().received().size();
	const Stats before = rig.module().stats();
	EXPECT_EQ(rig.ask(QV_MSG_PING, 0, {}, 0, 300).result, -1);
	// Nothing was read while the ping waited, and nothing more was sent.
	EXPECT_EQ(rig.module().received().size(), packets);
	EXPECT_EQ(rig.module().stats(), before);
}

// vanish() lands while the sender starts the video: between its choice of
// the first frame and the write, or between a frame and its box indications.
// Nothing of that may be counted, or counted back, nor end as a write error
// once vanish() returned. Each round races the two once.
TEST(Scripts, VanishLeavesTheCountersFinal)
{
	for (int round = 0; round < 20; round++) {
		Rig rig;
		ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ 2, 2, kMaxFps, 1 })).arg,
		          kOk);
		ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 1).arg, kOk);
		ASSERT_EQ(rig.ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
		rig.module().vanish();
		const Stats before = rig.module().stats();
		// The ping is there for its 50 ms wait, time in which a late count would show up in the
		// second stats().
		EXPECT_EQ(rig.ask(QV_MSG_PING, 0, {}, 0, 50).result, -1);
		ASSERT_EQ(rig.module().stats(), before) << "round " << round;
	}
}

TEST(Scripts, StopsPromptlyWhileTheHostReadsNothing)
{
	auto rig = std::make_unique<RawRig>();
	rig->send(SPP_KIND_REQ, QV_MSG_SET_CAMERA_CONFIG, 0, words({ 1920, 1080, 1000, 1 }));
	rig->send(SPP_KIND_REQ, QV_MSG_CAMERA, 1);
	rig->send(SPP_KIND_REQ, QV_MSG_CAMERA_VIDEO, 1);
	// The stream fills the link until the module's writes block.
	ASSERT_TRUE(rig->module().wait_received([](const Record &r) { return r.size() == 3; }));
	const auto start = Clock::now();
	// Destroying the rig must end a write that is blocked on the full link. The unique_ptr lets
	// reset() run the destructor inside the timed stretch.
	rig.reset();
	EXPECT_LT(Clock::now() - start, 1s);
}

TEST(Scripts, StopsPromptlyAfterTheLinkIsCut)
{
	auto rig = std::make_unique<Rig>();
	ASSERT_EQ(rig->ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ 16, 8, 1000, 1 })).arg, kOk);
	ASSERT_EQ(rig->ask(QV_MSG_CAMERA, 1).arg, kOk);
	ASSERT_EQ(rig->ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
	rig->link().cut(-EPIPE);
	EXPECT_LT(rig->ask(QV_MSG_PING, 0, {}, 0, 300).result, 0);
	const auto start = Clock::now();
	rig.reset();
	EXPECT_LT(Clock::now() - start, 2s); // the host endpoint's reader included
}

} // namespace
} // namespace qv::sim::test
