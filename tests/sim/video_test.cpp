// The video stream: frames, box payloads and markers while the video is on.
#include "harness.h"

#include <gtest/gtest.h>

namespace qv::sim::test {
namespace {

// A small frame at a high rate keeps the test short: 250 frames a second is one every 4 ms, so 40
// frames take about 160 ms. Markers are due at sequence 0, 250, 500 and so on.
constexpr int kWidth = 64, kHeight = 32, kFps = 250;

// Checks that the events are whole frames in order: per frame a video frame,
// both box payloads, and a marker on every kFps-th frame from the first.
void expect_stream(const std::vector<Indications::Event> &events)
{
	// Width goes in the upper half and height in the lower: 64 and 32 give 0x00400020.
	const uint32_t size_arg = uint32_t(kWidth) << 16 | kHeight;
	uint32_t sequence = 0;
	size_t i = 0;
	// A frame needs three events, so one or two left at the end are not looked at. Callers that
	// must rule out a cut-off frame compare the counts per type themselves.
	while (i + 3 <= events.size()) {
		const auto &frame = events[i];
		ASSERT_EQ(frame.type, QV_IND_VIDEO_FRAME) << "event " << i;
		EXPECT_EQ(frame.arg, size_arg);
		EXPECT_TRUE(frame.payload == test_pattern(kWidth, kHeight, sequence)) << sequence;
		for (uint16_t device : { QV_IND_BOX_DEVICE, QV_IND_SECOND_BOX_DEVICE }) {
			// The index moves on before each box payload, so after the loop it rests on the second
			// one and the step below leaves the frame.
			const auto &box = events[++i];
			ASSERT_EQ(box.type, device);
			EXPECT_EQ(box.arg, sequence);
			auto decoded = decode_boxes(box.payload.data(), box.payload.size());
			ASSERT_TRUE(decoded) << "box payload " << sequence;
			// Besides the header, a payload holds 16 bytes per box and 4 closing bytes. This
			// catches surplus bytes that a decoder might overlook.
			EXPECT_EQ(box.payload.size(),
			          kBoxHeaderSize + 16 * decoded->boxes.size() + 4);
			EXPECT_EQ(*decoded, make_boxes(device, sequence, kWidth, kHeight));
		}
		i++;
		// A marker may still be on its way when the events end right after its frame, so its
		// absence there is accepted.
		if (sequence % kFps == 0 && i < events.size()) {
			EXPECT_EQ(events[i].type, QV_IND_MARKER);
			EXPECT_EQ(events[i].arg, sequence);
			i++;
		}
		sequence++;
	}
}

TEST(Video, StreamsIntactFramesBoxesAndMarkersUntilTheCameraStops)
{
	Rig rig;
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ kWidth, kHeight, kFps, 1 })).arg,
	          kOk);
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 1).arg, kOk);
	ASSERT_EQ(rig.ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
	// Answers still come while the stream runs, and rules change meanwhile.
	rig.module().add_rule({ .msg_type = QV_MSG_PING, .arg = 5u });
	// The scripted arg proves that a rule added while the stream runs takes effect on the next
	// ping.
	EXPECT_EQ(rig.ask(QV_MSG_PING, 0).arg, 5u);
	// 120 events are close to 40 frames. The marker after frame 0 is one of them, so the last
	// frame may still be incomplete at this point.
	ASSERT_TRUE(rig.indications().wait([](const auto &e) { return e.size() >= 3 * 40; }));

	ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 0).arg, kOk);
	// Everything sent before the stop's answer has been dispatched; nothing
	// follows it, as a round trip afterwards shows.
	const size_t frames = rig.indications().count(QV_IND_VIDEO_FRAME);
	// Anything the module sent after the stop would arrive ahead of this ping's answer and raise
	// the count.
	ASSERT_EQ(rig.ask(QV_MSG_PING, 0).result, 0);
	EXPECT_EQ(rig.indications().count(QV_IND_VIDEO_FRAME), frames);

	const auto events = rig.indications().events();
	expect_stream(events);
	// Equal counts close the gap left by expect_stream, which ignores an incomplete last frame.
	// The module's own count then shows that no frame was lost on the way.
	EXPECT_EQ(rig.indications().count(QV_IND_BOX_DEVICE), frames);
	EXPECT_EQ(rig.indications().count(QV_IND_SECOND_BOX_DEVICE), frames);
	EXPECT_EQ(rig.module().stats().indications[QV_IND_VIDEO_FRAME], frames);
}

TEST(Video, RestartsItsSequenceAtEachStart)
{
	Rig rig;
	ASSERT_EQ(rig.ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ kWidth, kHeight, kFps, 1 })).arg,
	          kOk);
	// expect_stream counts from 0 at each call, so the second round fails if the module carries on
	// from the first round's sequence.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 1).arg, kOk);
		ASSERT_EQ(rig.ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
		// The second box payload is the last of a frame's three events, so at least one whole
		// frame is there to check.
		ASSERT_TRUE(rig.indications().wait([](const auto &e) {
			return !e.empty() && e.back().type == QV_IND_SECOND_BOX_DEVICE;
		}));
		ASSERT_EQ(rig.ask(QV_MSG_CAMERA, 0).arg, kOk);
		expect_stream(rig.indications().events());
		// Without clearing, the second round would begin with the first round's events, and its
		// wait could end before anything new had arrived.
		if (round == 0)
			rig.indications().clear();
	}
}

// One deviation from a valid payload: a byte overwritten, or the readable length cut. An `at` of
// npos leaves the bytes as they are.
struct BoxDecodeCase {
	const char *name;
	size_t at; // byte to change, or npos
	uint8_t value;
	size_t shorten; // bytes taken off what is readable
	bool intact;
};

void PrintTo(const BoxDecodeCase &c, std::ostream *os)
{
	*os << c.name;
}

class BoxDecode : public ::testing::TestWithParam<BoxDecodeCase>
{
};

TEST_P(BoxDecode, AcceptsOnlyAnIntactPayload)
{
	const BoxDecodeCase &c = GetParam();
	const BoxPayload boxes = make_boxes(QV_IND_BOX_DEVICE, 5, 640, 480);
	// Sequence 5 gives five boxes here. The case that writes a count of 6 depends on this: it
	// claims one box more than the bytes hold.
	ASSERT_EQ(boxes.boxes.size(), 5u);
	std::vector<uint8_t> bytes = encode_boxes(boxes);
	ASSERT_EQ(bytes.size(), kBoxHeaderSize + 5 * 16 + 4);
	if (c.at != std::string::npos)
		bytes[c.at] = c.value;
	// The buffer itself keeps its size; the decoder is merely told of fewer bytes, and must go by
	// that length.
	auto decoded = decode_boxes(bytes.data(), bytes.size() - c.shorten);
	EXPECT_EQ(decoded.has_value(), c.intact);
	if (c.intact) {
		EXPECT_EQ(*decoded, boxes);
	}
}

// Offset 12 holds the box count. One case puts it above kMaxBoxes, the other at 6, which is
// checked against the length instead. The changed box leaves count and length alone, so the
// decoder has to notice it by the content.
INSTANTIATE_TEST_SUITE_P(
    Module, BoxDecode,
    ::testing::Values(BoxDecodeCase{ "intact", std::string::npos, 0, 0, true },
                      BoxDecodeCase{ "wrong_magic", 0, 0, 0, false },
                      BoxDecodeCase{ "count_beyond_the_largest", 12, kMaxBoxes + 1, 0, false },
                      BoxDecodeCase{ "count_beyond_the_bytes", 12, 6, 0, false },
                      BoxDecodeCase{ "changed_box", 20, 0xEE, 0, false },
                      BoxDecodeCase{ "one_byte_short", std::string::npos, 0, 1, false }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Video, BoxesLieInsideTheFrame)
{
	for (uint32_t sequence = 0; sequence < 200; sequence++) {
		// A small frame with odd sides puts rounding and the edges to the test. A box may touch
		// the far edge, as x + w = 33 is allowed, but it may not be empty.
		for (const Box &b : make_boxes(QV_IND_SECOND_BOX_DEVICE, sequence, 33, 17).boxes) {
			EXPECT_GE(b.x, 0);
			EXPECT_GE(b.y, 0);
			EXPECT_GE(b.w, 1);
			EXPECT_GE(b.h, 1);
			EXPECT_LE(b.x + b.w, 33);
			EXPECT_LE(b.y + b.h, 17);
		}
	}
}

} // namespace
} // namespace qv::sim::test
