// Fetching a frame on demand.

#include "device_fixture.h"

using namespace qv::test;
using qv::sim::Rule;

namespace {

// Fetches frames from the simulated module and checks both the record handed back and the requests
// it took. A fetch is two requests of type 58: argument 0 brings 20 bytes holding width, height,
// stride, size and extra, and argument 0xFFFF brings the pixels. frame_info builds the first
// answer, so that a rule can announce sizes of the test's choosing. A successful fetch leaves a
// buffer in the record, which the tests give back with qv_release_frame.
std::vector<uint8_t> frame_info(int32_t w, int32_t h, int32_t stride, int32_t size, int32_t extra)
{
	std::vector<uint8_t> b(20);
	int32_t words[5] = { w, h, stride, size, extra };
	memcpy(b.data(), words, 20);
	return b;
}

class Frame : public Device
{
};

} // namespace

TEST_F(Frame, FetchesTheModulesFrameInTwoRequests)
{
	StdoutCapture out;
	qv_frame f{};
	ASSERT_EQ(qv_get_frame(&f), 0);
	EXPECT_EQ(f.width, 640);
	EXPECT_EQ(f.height, 480);
	// Two bytes per pixel: 640 * 2 = 1280 for a row, and 1280 * 480 = 614400 for the frame.
	EXPECT_EQ(f.stride, 1280);
	EXPECT_EQ(f.size, 614400);
	EXPECT_EQ(f.extra, 0);
	auto pattern = qv::sim::test_pattern(640, 480);
	EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), f.data));
	EXPECT_TRUE(sent_exactly(received(), { { 58, 0, 0 }, { 58, 0xFFFF, 0 } }));
	EXPECT_EQ(qv_release_frame(&f), 0);
	EXPECT_EQ(f.data, nullptr);
	// The first release cleared the pointer, so a repeated one finds nothing to free and still
	// succeeds.
	EXPECT_EQ(qv_release_frame(&f), 0);
	EXPECT_EQ(out.text(), "");
}

TEST_F(Frame, LargeFrameArrivesInSeveralPacketsIntoOneBuffer)
{
	StdoutCapture out;
	qv_camera_config c{ 2048, 2048, 5, 1 }; // 8 MiB
	ASSERT_EQ(qv_set_camera_config(&c), 0);
	qv_frame f{};
	ASSERT_EQ(qv_get_frame(&f), 0);
	// 2048 * 2048 * 2 bytes is 8388608, or 8 << 20.
	EXPECT_EQ(f.size, 8 << 20);
	auto pattern = qv::sim::test_pattern(2048, 2048);
	EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), f.data));
	qv_release_frame(&f);
}

TEST_F(Frame, PacketBoundariesAnywhereGiveTheSameFrame)
{
	// Only the data answer is split, at points close together and then far into the frame, so
	// joining the pieces must not depend on their sizes.
	module->add_rule(
	    { .msg_type = 58, .request_arg = 0xFFFF, .split_at = { 1, 16, 17, 300000 } });
	StdoutCapture out;
	qv_frame f{};
	ASSERT_EQ(qv_get_frame(&f), 0);
	auto pattern = qv::sim::test_pattern(640, 480);
	EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), f.data));
	qv_release_frame(&f);
}

TEST_F(Frame, WrongSizedAnswersFailAndLeaveTheRecordAlone)
{
	// The message is compared after mask_lines has put N for the source line number. The packet
	// count shows how far the fetch got: 1 means it stopped at the info answer, 2 that it also
	// asked for the data.
	struct Case {
		const char *name;
		Rule rule;
		const char *message;
		size_t packets;
	};
	// The sizes sit right beside the valid ones: 16 and 21 around the 20-byte info, and 614399
	// against the announced 614400.
	const Case cases[] = {
		{ "ShortInfo",
		  { .msg_type = 58, .request_arg = 0, .payload_size = 16 },
		  "qv_api(N): \n error (-1):send cmd failed!\n",
		  1 },
		{ "LongInfo",
		  { .msg_type = 58, .request_arg = 0, .payload_size = 21 },
		  "qv_api(N): \n error (-1):send cmd failed!\n",
		  1 },
		{ "ShortData",
		  { .msg_type = 58, .request_arg = 0xFFFF, .payload_size = 614399 },
		  "qv_api(N): \n error (-1):Receive frame failed ! ",
		  2 },
		{ "NegativeSize",
		  { .msg_type = 58, .request_arg = 0, .payload = frame_info(1, 1, 1, -5, 0) },
		  "qv_api(N): \n error (-1):Receive frame failed ! ",
		  1 },
		// Sizes on the module's word are bounded before anything is
		// allocated or asked for.
		{ "AboveTheLimit",
		  { .msg_type = 58,
		    .request_arg = 0,
		    .payload = frame_info(1, 1, 1, int32_t(QV_FRAME_SIZE_MAX + 1), 0) },
		  "qv_api(N): \n error (-1):Receive frame failed ! ",
		  1 },
		{ "Largest",
		  { .msg_type = 58, .request_arg = 0, .payload = frame_info(1, 1, 1, INT32_MAX, 0) },
		  "qv_api(N): \n error (-1):Receive frame failed ! ",
		  1 },
	};
	for (const auto &c : cases) {
		module->clear_received();
		// Without this, a rule left from an earlier case could answer in place of the new one.
		module->clear_rules();
		module->add_rule(c.rule);
		// Every field gets a recognisable value, and data points at the record itself, which is
		// not a heap buffer. A failed fetch must neither overwrite nor free any of it.
		qv_frame f{ 1, 2, 3, 4, 5, reinterpret_cast<uint8_t *>(&f) };
		const qv_frame before = f;
		StdoutCapture out;
		EXPECT_EQ(qv_get_frame(&f), -1) << c.name;
		EXPECT_EQ(mask_lines(out.text()), c.message) << c.name;
		EXPECT_EQ(0, memcmp(&f, &before, sizeof(f))) << c.name;
		EXPECT_EQ(received().size(), c.packets) << c.name;
	}
}

TEST_F(Frame, EmptyFrameStillAsksForItsData)
{
	module->add_rule(
	    { .msg_type = 58, .request_arg = 0, .payload = frame_info(0, 0, 0, 0, 9) });
	// The data answer has to match the announced size, here 0 bytes. The extra value 9 has no part
	// in that and is passed through.
	module->add_rule({ .msg_type = 58, .request_arg = 0xFFFF, .payload_size = 0 });
	StdoutCapture out;
	qv_frame f{};
	ASSERT_EQ(qv_get_frame(&f), 0);
	EXPECT_EQ(f.size, 0);
	EXPECT_EQ(f.extra, 9);
	EXPECT_TRUE(sent_exactly(received(), { { 58, 0, 0 }, { 58, 0xFFFF, 0 } }));
	EXPECT_EQ(qv_release_frame(&f), 0);
}
