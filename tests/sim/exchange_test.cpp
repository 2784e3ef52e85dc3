// Each exchange of the module, as the real protocol endpoint sees it.
#include "checksum_cases.h"
#include "harness.h"

#include "spp_wire.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

// An upload message's arg gives its role: kStart announces the file's size, kEnd closes with the
// claimed checksum, and the chunks sent below put their byte offset there.
constexpr uint32_t kStart = uint32_t(QV_UPLOAD_ARG_START);
constexpr uint32_t kEnd = uint32_t(QV_UPLOAD_ARG_END);

// One request and the answer it must get. want_arg is the module's verdict, and the size of
// want_payload also fixes the total the endpoint must report.
struct ExchangeCase {
	const char *name;
	uint16_t type;
	uint32_t arg;
	std::vector<uint8_t> payload;
	uint32_t want_arg;
	std::vector<uint8_t> want_payload;
};

void PrintTo(const ExchangeCase &c, std::ostream *os)
{
	*os << c.name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase>
{
};

// Each case gets a fresh Rig, so the expected answers rest on the module's initial state:
// default_config reads an untouched configuration, and video_with_camera_off needs a camera that
// no other case has started.
TEST_P(Exchange, AnswersWithArgAndPayload)
{
	const ExchangeCase &c = GetParam();
	Rig rig;
	Answer a = rig.ask(c.type, c.arg, c.payload);
	// The result covers the exchange, not the verdict: a refused request still gives 0 here and
	// carries its refusal, such as kBadArg, in arg.
	ASSERT_EQ(a.result, 0);
	EXPECT_EQ(a.arg, c.want_arg);
	EXPECT_EQ(a.total, c.want_payload.size());
	EXPECT_EQ(a.payload, c.want_payload);
}

// Both dimensions are positive and the rate is not zero, so the refusal comes from the frame's
// size: at two bytes a pixel it would take 8192 * 8192 * 2 = 134217728 bytes.
const qv_camera_config kTooLarge{ 8192, 8192, 30, 1 };

// The wrong lengths miss by as little as one byte. Blob and mean/std entries take 16 bytes each,
// so two entries need 32 and get 31, and one entry gets 17. The frame_info words follow from the
// default 640 x 480: 640 * 2 = 1280 bytes a row, and 1280 * 480 = 614400 bytes a frame.
INSTANTIATE_TEST_SUITE_P(
    Module, Exchange,
    ::testing::Values(
        ExchangeCase{ "ping", QV_MSG_PING, 0, {}, kOk, {} },
        ExchangeCase{ "version",
                      QV_MSG_VERSION,
                      0,
                      {},
                      kOk,
                      words({ kFirmwareVersion, kHardwareRevision, kSerialNumber }) },
        ExchangeCase{
            "default_config", QV_MSG_GET_CAMERA_CONFIG, 0, {}, kOk, words({ 640, 480, 30, 1 }) },
        ExchangeCase{ "self_test_passes", QV_MSG_HARDWARE_TEST, 0, {}, kOk, words({ 0, 0, 0 }) },
        ExchangeCase{ "camera_start", QV_MSG_CAMERA, 1, {}, kOk, {} },
        ExchangeCase{ "camera_stop", QV_MSG_CAMERA, 0, {}, kOk, {} },
        ExchangeCase{ "camera_other_arg", QV_MSG_CAMERA, 7, {}, kBadArg, {} },
        ExchangeCase{ "video_with_camera_off", QV_MSG_CAMERA_VIDEO, 1, {}, kCameraOff, {} },
        ExchangeCase{ "video_other_arg", QV_MSG_CAMERA_VIDEO, 0, {}, kBadArg, {} },
        ExchangeCase{
            "config_short", QV_MSG_SET_CAMERA_CONFIG, 0, words({ 1, 2, 3 }), kBadLength, {} },
        ExchangeCase{ "config_zero_width",
                      QV_MSG_SET_CAMERA_CONFIG,
                      0,
                      words({ 0, 480, 30, 1 }),
                      kBadConfig,
                      {} },
        ExchangeCase{ "config_zero_fps",
                      QV_MSG_SET_CAMERA_CONFIG,
                      0,
                      words({ 64, 48, 0, 1 }),
                      kBadConfig,
                      {} },
        ExchangeCase{ "config_frame_too_large",
                      QV_MSG_SET_CAMERA_CONFIG,
                      0,
                      bytes_of(kTooLarge),
                      kBadConfig,
                      {} },
        ExchangeCase{ "blob_parms_no_entries", QV_MSG_SET_BLOB_PARMS, 0, {}, kOk, {} },
        ExchangeCase{ "blob_parms_short", QV_MSG_SET_BLOB_PARMS, 2, letters(31), kBadLength, {} },
        ExchangeCase{ "mean_std_long", QV_MSG_SET_BLOB_MEAN_STD, 1, letters(17), kBadLength, {} },
        ExchangeCase{
            "frame_info", QV_MSG_GET_FRAME, 0, {}, kOk, words({ 640, 480, 1280, 614400, 0 }) },
        ExchangeCase{ "frame_other_arg", QV_MSG_GET_FRAME, 5, {}, kBadArg, {} },
        ExchangeCase{ "unknown_message", 99, 0, {}, kUnknownMessage, {} },
        ExchangeCase{
            "announcement_short", QV_MSG_UPDATE_MODEL, kStart, letters(3), kBadLength, {} },
        ExchangeCase{ "closing_unannounced",
                      QV_MSG_UPDATE_FIRMWARE,
                      kEnd,
                      words({ 0 }),
                      kUploadNotAnnounced,
                      {} }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ModuleState, RemembersTheConfigurationAndShapesFramesByIt)
{
	Rig rig;
	const qv_camera_config c{ 320, 240, 15, 7 };
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, bytes_of(c)).arg, kOk);
	EXPECT_EQ(rig.ask(QV_MSG_GET_CAMERA_CONFIG, 0).payload, bytes_of(c));
	// The frame's shape must follow the new configuration: 320 * 2 = 640 bytes a row, times 240
	// rows is 153600.
	EXPECT_EQ(rig.ask(QV_MSG_GET_FRAME, 0).payload, words({ 320, 240, 640, 153600, 0 }));

	// A refused configuration leaves the remembered one.
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ -1, 240, 15, 7 })).arg, kBadConfig);
	EXPECT_EQ(rig.ask(QV_MSG_GET_CAMERA_CONFIG, 0).payload, bytes_of(c));
}

TEST(ModuleState, StoppingTheCameraStopsTheVideo)
{
	Rig rig;
	// A 16 x 8 frame is 256 bytes and the rate is one a second, so the running video adds little
	// traffic to the exchanges that follow.
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ 16, 8, 1, 1 })).arg, kOk);
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 1).arg, kOk);
	// The camera has to be on before this request, otherwise the module answers kCameraOff.
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
	EXPECT_TRUE(rig.module().video_on());
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 0).arg, kOk);
	EXPECT_FALSE(rig.module().camera_on());
	EXPECT_FALSE(rig.module().video_on());
}

// A message that stores a list of entries. kept points to the Module accessor that returns the
// stored bytes, and answered is false for a type the module handles without replying.
struct EntriesCase {
	const char *name;
	uint16_t type;
	std::vector<uint8_t> (Module::*kept)() const;
	bool answered;
};

void PrintTo(const EntriesCase &c, std::ostream *os)
{
	*os << c.name;
}

class Entries : public ::testing::TestWithParam<EntriesCase>
{
};

TEST_P(Entries, AreKeptWhenTheLengthMatchesTheCount)
{
	const EntriesCase &c = GetParam();
	Rig rig;
	const std::vector<uint8_t> three = letters(48);
	// Returns once the module has handled the entries, whichever way the type behaves. Awaiting a
	// reply to an unanswered type would only run into the time-out, so those go out with tell and
	// a ping follows.
	auto send = [&](uint32_t count, std::span<const uint8_t> payload) {
		if (c.answered)
			return rig.ask(c.type, count, payload).result;
		int r = rig.tell(c.type, count, payload);
		// The module handles requests in order: once the ping is answered,
		// the entries have been handled.
		return r == 0 ? rig.ask(QV_MSG_PING, 0).result : r;
	};
	// Three entries of 16 bytes make 48, so count and length agree and the bytes are kept.
	ASSERT_EQ(send(3, three), 0);
	EXPECT_EQ((rig.module().*c.kept)(), three);
	// Two entries need 32 bytes and this sends 33. The exchange itself still succeeds, hence the
	// 0, but the module must keep the earlier 48 bytes and not store part of the new ones.
	ASSERT_EQ(send(2, letters(33)), 0);
	EXPECT_EQ((rig.module().*c.kept)(), three);
}

INSTANTIATE_TEST_SUITE_P(
    Module, Entries,
    ::testing::Values(EntriesCase{ "blob_parms", QV_MSG_SET_BLOB_PARMS, &Module::blob_parms, true },
                      EntriesCase{ "mean_std", QV_MSG_SET_BLOB_MEAN_STD, &Module::mean_std, true },
                      EntriesCase{ "boxes", QV_MSG_FIRST_BOX_IMAGE, &Module::boxes, false }),
    [](const auto &info) { return std::string(info.param.name); });

// Uses the raw peer because every packet the module sends has to be seen. Requests are handled in
// order, so a reply to the box entries would arrive ahead of the ping's and be the packet read
// here.
TEST(ModuleState, UnansweredBoxEntriesSendNothing)
{
	RawRig rig;
	rig.send(SPP_KIND_REQ, QV_MSG_FIRST_BOX_IMAGE, 1, letters(16));
	rig.send(SPP_KIND_REQ, QV_MSG_PING, 0);
	RawRig::Packet p = rig.read_packet();
	EXPECT_EQ(p.header.msg_type, QV_MSG_PING);
	EXPECT_EQ(rig.module().boxes(), letters(16));
}

// ---- Frames

struct FrameCase {
	int width, height;
	size_t packets;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
	*os << c.width << "x" << c.height;
}

class FrameData : public ::testing::TestWithParam<FrameCase>
{
};

// Reads the packets by hand, since the endpoint joins them and would hide where the module cut the
// frame.
TEST_P(FrameData, IsTheTestPatternInPacketsOfAtMostTheLargestPayload)
{
	const FrameCase &c = GetParam();
	RawRig rig;
	rig.send(SPP_KIND_REQ, QV_MSG_SET_CAMERA_CONFIG, 0, words({ c.width, c.height, 30, 1 }));
	// This answer must be taken off the link first, or the loop below would count it as part of
	// the frame.
	ASSERT_EQ(rig.read_packet().header.arg, kOk);
	rig.send(SPP_KIND_REQ, QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG);

	std::vector<uint8_t> frame;
	std::vector<RawRig::Packet> packets;
	// A frame takes at least one packet, and the header's more flag says whether another follows.
	// The failure check ends the loop as well, so a missing or malformed packet does not lead to
	// further reads that wait out their time-outs.
	do {
		packets.push_back(rig.read_packet());
		const spp_header &h = packets.back().header;
		ASSERT_EQ(header_kind(h), SPP_KIND_RSP);
		ASSERT_EQ(h.msg_type, QV_MSG_GET_FRAME);
		EXPECT_EQ(h.arg, kOk);
		frame.insert(frame.end(), packets.back().payload.begin(),
		             packets.back().payload.end());
	} while (header_more(packets.back().header) && !::testing::Test::HasFailure());

	ASSERT_EQ(packets.size(), c.packets);
	// Every packet but the last must be full. Writing the bound as i + 1 < size also avoids
	// subtracting from an unsigned size.
	for (size_t i = 0; i + 1 < packets.size(); i++)
		EXPECT_EQ(packets[i].header.data_size, SPP_MAX_DATA);
	EXPECT_EQ(frame.size(), 2u * c.width * c.height);
	EXPECT_TRUE(frame == test_pattern(c.width, c.height));
}

// 1024 x 1024 is 2097152 bytes and still fits one packet; 1024 x 1100 is 2252800 and needs a
// second. 2048 x 2048 is 8388608 bytes, four times the first.
INSTANTIATE_TEST_SUITE_P(Module, FrameData,
                         ::testing::Values(FrameCase{ 640, 480, 1 }, FrameCase{ 1024, 1024, 1 },
                                           FrameCase{ 1024, 1100, 2 }, FrameCase{ 2048, 2048, 4 }));

// The same transfer through the real endpoint, which has to join the packets: 1280 * 2 * 1024 =
// 2621440 bytes is more than one packet holds.
TEST(Frames, ArriveWholeThroughTheEndpoint)
{
	Rig rig;
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ 1280, 1024, 30, 1 })).arg, kOk);
	Answer info = rig.ask(QV_MSG_GET_FRAME, 0);
	ASSERT_EQ(info.payload, words({ 1280, 1024, 2560, 2621440, 0 }));
	// The capacity must be given here, because ask's default of 64 KiB is far smaller than the
	// frame.
	Answer data = rig.ask(QV_MSG_GET_FRAME, QV_FRAME_DATA_ARG, {}, 2621440);
	ASSERT_EQ(data.result, 0);
	EXPECT_EQ(data.total, 2621440u);
	EXPECT_TRUE(data.payload == test_pattern(1280, 1024));
}

TEST(Frames, TestPatternIsYuyvAndMovesWithTheSequence)
{
	const std::vector<uint8_t> first = test_pattern(64, 4, 0);
	ASSERT_EQ(first.size(), 64u * 2 * 4);
	EXPECT_EQ(first, test_pattern(64, 4, 0));
	EXPECT_NE(first, test_pattern(64, 4, 1));
	// A row is 64 * 2 = 128 bytes, so this compares the first two rows. They must differ, which
	// lets the pattern show up a frame whose rows are swapped or repeated.
	EXPECT_NE(std::vector<uint8_t>(first.begin(), first.begin() + 128),
	          std::vector<uint8_t>(first.begin() + 128, first.begin() + 256));
	// Chroma alternates U, V: the first bar is white, 128 / 128.
	EXPECT_EQ(first[1], 128);
	EXPECT_EQ(first[3], 128);
	EXPECT_TRUE(test_pattern(0, 4).empty());
}

// ---- Uploads

TEST(Checksum, MatchesTheUploadChecksumForAnySplit)
{
	for (const auto &c : qv::test::upload_checksum_cases()) {
		EXPECT_EQ(checksum_of(c.bytes), c.sum);
		// The cut runs from 0 to the full size inclusive, so five bytes are split in six ways, two
		// of them with an empty part. The sum must not depend on where one add ends and the next
		// begins, since an upload's chunks may end at any byte.
		for (size_t cut = 0; cut <= c.bytes.size(); cut++) {
			Checksum s;
			s.add(c.bytes.data(), cut);
			s.add(c.bytes.data() + cut, c.bytes.size() - cut);
			EXPECT_EQ(s.value(), c.sum) << "cut at " << cut;
		}
	}
}

// One upload, with the announced size, the chunks sent and the real file size set independently so
// that each can disagree with the others. Every chunk must lie within file_size, as it is cut from
// the file with subspan.
struct UploadCase {
	const char *name;
	uint32_t announced;
	std::vector<std::pair<uint32_t, uint32_t>> chunks; // offset in the file, length
	uint32_t file_size;
	uint32_t sum_error; // added to the claimed checksum
	uint32_t verdict;
};

void PrintTo(const UploadCase &c, std::ostream *os)
{
	*os << c.name;
}

class Upload : public ::testing::TestWithParam<UploadCase>
{
};

// Runs a whole upload in its required order: announcement, chunks, closing. The verdict comes with
// the closing answer, and the module's own record of the upload must agree with it.
TEST_P(Upload, VerdictChecksOffsetsSizeAndChecksum)
{
	const UploadCase &c = GetParam();
	Rig rig;
	const std::vector<uint8_t> file = letters(c.file_size);
	Answer start = rig.ask(QV_MSG_UPDATE_MODEL_2, kStart, words({ int32_t(c.announced) }));
	ASSERT_EQ(start.result, 0);
	ASSERT_EQ(start.arg, kOk);
	// Chunks go out with tell because the module does not answer them. A bad chunk therefore goes
	// unnoticed here and shows only in the closing verdict.
	for (auto [offset, length] : c.chunks)
		ASSERT_EQ(rig.tell(QV_MSG_UPDATE_MODEL_2, offset,
		                   std::span(file).subspan(offset, length)),
		          0);
	// The claim is taken over the whole file, not over the chunks sent. A sum_error of 0 leaves it
	// correct, and 1 makes it wrong by the smallest step.
	const uint32_t claimed = checksum_of(file) + c.sum_error;
	Answer end = rig.ask(QV_MSG_UPDATE_MODEL_2, kEnd, words({ int32_t(claimed) }));
	ASSERT_EQ(end.result, 0);
	EXPECT_EQ(end.arg, c.verdict);

	const std::vector<UploadResult> done = rig.module().uploads();
	ASSERT_EQ(done.size(), 1u);
	EXPECT_EQ(done[0].msg_type, QV_MSG_UPDATE_MODEL_2);
	EXPECT_EQ(done[0].announced, c.announced);
	EXPECT_EQ(done[0].claimed_sum, claimed);
	EXPECT_EQ(done[0].verdict, c.verdict);
	// The byte count and computed sum are compared for accepted uploads only; what a refused
	// upload leaves in them is not pinned down here.
	if (c.verdict == kOk) {
		EXPECT_EQ(done[0].received, c.file_size);
		EXPECT_EQ(done[0].computed_sum, checksum_of(file));
	}
	// Chunks are never answered: the only answers were the two awaited.
	EXPECT_EQ(rig.module().stats().answers, 2u);
}

// In chunk_repeated the lengths add up to the announced 8, so a byte count alone would accept it;
// the second chunk's offset 0, where 4 is due, gives it away. In chunk_after_a_gap byte 4 is
// skipped and only 7 of 8 bytes arrive, yet the gap is reported rather than the size.
INSTANTIATE_TEST_SUITE_P(
    Module, Upload,
    ::testing::Values(
        UploadCase{ "five_bytes", 5, { { 0, 5 } }, 5, 0, kOk },
        UploadCase{ "empty", 0, { { 0, 0 } }, 0, 0, kOk },
        UploadCase{ "largest_chunk_then_empty",
                    SPP_MAX_DATA,
                    { { 0, SPP_MAX_DATA }, { SPP_MAX_DATA, 0 } },
                    SPP_MAX_DATA,
                    0,
                    kOk },
        UploadCase{ "two_chunks",
                    SPP_MAX_DATA + 1,
                    { { 0, SPP_MAX_DATA }, { SPP_MAX_DATA, 1 } },
                    SPP_MAX_DATA + 1,
                    0,
                    kOk },
        UploadCase{ "chunk_after_a_gap", 8, { { 0, 4 }, { 5, 3 } }, 8, 0, kUploadGap },
        UploadCase{ "chunk_repeated", 8, { { 0, 4 }, { 0, 4 } }, 4, 0, kUploadGap },
        UploadCase{ "fewer_bytes_than_announced", 9, { { 0, 8 } }, 8, 0, kUploadSizeMismatch },
        UploadCase{ "more_bytes_than_announced", 7, { { 0, 8 } }, 8, 0, kUploadSizeMismatch },
        UploadCase{ "wrong_checksum", 5, { { 0, 5 } }, 5, 1, kUploadBadChecksum }),
    [](const auto &info) { return std::string(info.param.name); });

// The expected sum is a written constant, so this test also catches a mistake that checksum_of and
// the module might share, which the table above cannot.
TEST(Uploads, TheFiveByteExampleSumsAsWorkedOut)
{
	Rig rig;
	const std::vector<uint8_t> file = letters(5);
	ASSERT_EQ(rig.ask(QV_MSG_UPDATE_MODEL, kStart, words({ 5 })).arg, kOk);
	ASSERT_EQ(rig.tell(QV_MSG_UPDATE_MODEL, 0, file), 0);
	EXPECT_EQ(rig.ask(QV_MSG_UPDATE_MODEL, kEnd, words({ int32_t(0x6463C761) })).arg, kOk);
	// A new announcement starts over; uploads of other types are separate.
	ASSERT_EQ(rig.ask(QV_MSG_UPDATE_FIRMWARE, kStart, words({ 5 })).arg, kOk);
	// The accepted closing has used up the model's announcement, and the firmware upload still
	// open must not stand in for it.
	EXPECT_EQ(rig.ask(QV_MSG_UPDATE_MODEL, kEnd, words({ 0 })).arg, kUploadNotAnnounced);
}

} // namespace
} // namespace qv::sim::test
