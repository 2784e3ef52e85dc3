// The module's commands: what each puts on the wire, what it returns and
// prints, connected and disconnected.

#include "device_fixture.h"

#include <climits>
#include <functional>

using namespace qv::test;
using qv::sim::Rule;

namespace {

// One row of the table: the command to call and the header it must send. The call returns the
// command's result unchanged, so one test body serves all rows.
struct SimpleCommand {
	const char *name;
	int (*call)();
	uint16_t msg_type;
	uint32_t arg;

	// googletest finds this through argument-dependent lookup, so a failing case shows its name
	// instead of a dump of the struct's bytes.
	friend void PrintTo(const SimpleCommand &c, std::ostream *os) { *os << c.name; }
};

class Simple : public Device, public testing::WithParamInterface<SimpleCommand>
{
};

std::vector<uint8_t> entries(int count)
{
	// The count is widened before the multiplication, so the product is not formed in int. A count
	// of 0 gives an empty vector.
	std::vector<uint8_t> e(size_t(count) * QV_ENTRY_SIZE);
	// The pattern runs 1, 14, 27 and so on. Since 13 is odd, it repeats only after 256 bytes, so
	// neighbouring entries differ and a shifted or swapped entry shows up in a comparison.
	for (size_t i = 0; i < e.size(); i++)
		e[i] = uint8_t(i * 13 + 1);
	return e;
}

} // namespace

TEST_P(Simple, SendsOneBareHeaderAndIgnoresTheAnswersArg)
{
	const auto &c = GetParam();
	// The answer's arg and payload mean nothing to these commands.
	module->add_rule(
	    { .msg_type = c.msg_type, .payload = std::vector<uint8_t>(5, 1), .arg = 77 });
	StdoutCapture out;
	EXPECT_EQ(c.call(), 0);
	EXPECT_TRUE(sent_exactly(received(), { { c.msg_type, c.arg, 0 } }));
	EXPECT_EQ(out.text(), "");
}

TEST_P(Simple, PassesOnAFailedRequestSilently)
{
	// The cut link makes the request fail with -5, and these commands must hand that number on
	// unchanged, without a message of their own.
	link.cut(-5);
	StdoutCapture out;
	EXPECT_EQ(GetParam().call(), -5);
	EXPECT_EQ(without_read_failures(out.text()), "");
}

// The last two numbers of a row are the expected message type and arg. StartCamera and StopCamera
// share type 0 and differ only in the arg, 1 or 0.
INSTANTIATE_TEST_SUITE_P(Commands, Simple,
                         testing::Values(SimpleCommand{ "StartCamera", qv_start_camera, 0, 1 },
                                         SimpleCommand{ "StopCamera", qv_stop_camera, 0, 0 },
                                         SimpleCommand{ "StartVideo", qv_start_camera_video, 2, 1 },
                                         SimpleCommand{ "Ping", qv_ping, 50, 0 }),
                         [](const auto &info) { return info.param.name; });

// Reading the camera state straight after each call relies on the module having applied the
// command by the time the call returns.
TEST_F(Device, CameraStartAndStopDriveTheModule)
{
	StdoutCapture out;
	EXPECT_EQ(qv_start_camera(), 0);
	EXPECT_TRUE(module->camera_on());
	EXPECT_EQ(qv_stop_camera(), 0);
	EXPECT_FALSE(module->camera_on());
}

TEST_F(Device, VersionPrintsItsFirstWord)
{
	StdoutCapture out;
	qv_version_info v{};
	EXPECT_EQ(qv_version(&v), 0);
	EXPECT_EQ(v.version, qv::sim::kFirmwareVersion);
	EXPECT_EQ(v.extra[0], qv::sim::kHardwareRevision);
	// 66048 is 0x10200, the version word in decimal. The hardware revision in extra[0] is stored
	// but not printed.
	EXPECT_EQ(out.text(), "Receive successfully ! and result = 66048\n");
	EXPECT_TRUE(sent_exactly(received(), { { 51, 0, 0 } }));
}

TEST_F(Device, AnswersOfTheWrongSizeFailTheGetCommands)
{
	// The size is how many bytes the module answers with, and record_size is how many the command
	// may write. The void pointer lets one loop drive commands with different record types.
	struct Case {
		uint16_t msg_type;
		uint32_t size;
		std::function<int(void *)> call;
		size_t record_size;
		int result;
	};
	// The sizes sit on both sides of the expected one: 8 and 13 against a 12-byte record, 15
	// against 16, and 11 against 12.
	const Case cases[] = {
		{ 51, 8, [](void *p) { return qv_version(static_cast<qv_version_info *>(p)); }, 12,
		  -1 },
		{ 51, 13, [](void *p) { return qv_version(static_cast<qv_version_info *>(p)); }, 12,
		  -1 },
		{ 53, 15,
		  [](void *p) { return qv_get_camera_config(static_cast<qv_camera_config *>(p)); },
		  16, -1 },
		{ 65, 11, [](void *p) { return qv_hardware_test(static_cast<qv_hw_test *>(p)); },
		  12, -1 },
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> answer(c.size);
		for (size_t i = 0; i < answer.size(); i++)
			answer[i] = uint8_t(0x40 + i);
		// Two cases share type 51. The 13-byte case passes only if its rule takes the place of the
		// 8-byte one added before it.
		module->add_rule({ .msg_type = c.msg_type, .payload = answer });
		// Four spare bytes filled with 0xEE follow the record. The answers start at 0x40 and reach
		// 0x4C at most, so an answer byte written past the end cannot pass for the filler.
		std::vector<uint8_t> record(c.record_size + 4, 0xEE);
		StdoutCapture out;
		EXPECT_EQ(c.call(record.data()), c.result) << c.msg_type;
		EXPECT_EQ(mask_lines(out.text()), "qv_api(N): \n error (-1):Receive failed ! ");
		// What arrived is stored up to the record's size, nothing beyond.
		size_t stored = std::min<size_t>(c.size, c.record_size);
		// A failed call still leaves data behind: the 8-byte answer puts 0x40 to 0x47 in the
		// record although the result is -1. Of the 13-byte answer, the last byte, 0x4C, must not
		// reach record[12].
		EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + stored, record.begin()));
		EXPECT_EQ(record[c.record_size], 0xEE);
	}
}

TEST_F(Device, GetConfigPrintsWidthHeightIdFps)
{
	// Four little-endian words in the order width, height, fps, id: 0x80 + 2 * 256 = 640, 0xE0 + 1
	// * 256 = 480, then 30 and 1. The printed text puts id before fps, so the two orders must not
	// be mixed up.
	module->add_rule({ .msg_type = 53,
	                   .payload = std::vector<uint8_t>{ 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 30, 0, 0,
	                                                    0, 1, 0, 0, 0 } });
	StdoutCapture out;
	qv_camera_config c{};
	EXPECT_EQ(qv_get_camera_config(&c), 0);
	EXPECT_EQ(c.width, 640);
	EXPECT_EQ(c.fps, 30);
	EXPECT_EQ(out.text(), "\n Receive successfully ! and config : \n"
	                      "  width =640\n  height =480\n  id =1\n  fps =30\n");
}

TEST_F(Device, SetConfigSendsTheRecordAndTheModuleKeepsIt)
{
	StdoutCapture out;
	qv_camera_config c{ 320, 240, 15, 9 };
	EXPECT_EQ(qv_set_camera_config(&c), 0);
	auto r = received();
	ASSERT_TRUE(sent_exactly(r, { { 52, 0, 16 } }));
	// The payload is the struct's 16 bytes as they lie in memory, so a change to the field order
	// or types would change the wire format.
	EXPECT_EQ(0, memcmp(r[0].head.data(), &c, 16));
	EXPECT_EQ(module->config().id, 9);
	qv_camera_config back{};
	EXPECT_EQ(qv_get_camera_config(&back), 0);
	EXPECT_EQ(0, memcmp(&back, &c, 16));
}

TEST_F(Device, HardwareTestPrintsTheThreeStatuses)
{
	// The negative status checks that the values are printed as signed numbers.
	module->set_hw_test({ 1, -2, 3 });
	StdoutCapture out;
	qv_hw_test t{};
	EXPECT_EQ(qv_hardware_test(&t), 0);
	EXPECT_EQ(out.text(),
	          "Receive successfully ! and flash_st = 1, i2c_st = -2, sensor_st = 3\n");
}

TEST_F(Device, CommandsWithARecordReportAFailedRequest)
{
	// The same -5 comes back in two ways: version, set config and hardware test turn it into -1,
	// while the others return it as it is. The printed message shows -5 for all seven.
	link.cut(-5);
	qv_version_info v;
	qv_camera_config c{};
	qv_hw_test t;
	StdoutCapture out;
	EXPECT_EQ(qv_version(&v), -1);
	EXPECT_EQ(qv_set_camera_config(&c), -1);
	EXPECT_EQ(qv_get_camera_config(&c), -5);
	EXPECT_EQ(qv_hardware_test(&t), -1);
	auto e = entries(1);
	EXPECT_EQ(qv_set_blob_parms(1, e.data()), -5);
	EXPECT_EQ(qv_set_blob_mean_std(1, e.data()), -5);
	EXPECT_EQ(qv_send_first_box_image(1, e.data()), -5);
	std::string failed = "qv_api(N): \n error (-5):Receive failed ! ";
	EXPECT_EQ(mask_lines(without_read_failures(out.text())),
	          failed + failed + failed + failed + failed + failed +
	              "qv_api(N): \n error (-5):SEND iamge box failed ! ");
}

// The answered flag picks the expected error text: commands that wait for an answer report a
// failed receive, the other a failed send.
struct EntriesCase {
	const char *name;
	int (*call)(int, const void *);
	uint16_t msg_type;
	bool answered;

	friend void PrintTo(const EntriesCase &c, std::ostream *os) { *os << c.name; }
};

class Entries : public Device, public testing::WithParamInterface<EntriesCase>
{
};

TEST_P(Entries, SendCountTimesSixteenBytesWithTheCountAsArg)
{
	const auto &c = GetParam();
	StdoutCapture out;
	for (int count : { 3, 0 }) {
		// Each count starts from an empty record, so the wait and the comparison see only this
		// call's packets.
		module->clear_received();
		auto e = entries(count);
		EXPECT_EQ(c.call(count, e.data()), 0);
		// The box command does not wait for an answer, so it can return before the module has
		// recorded the packet.
		ASSERT_TRUE(wait_packets(1));
		auto r = received();
		EXPECT_TRUE(
		    sent_exactly(r, { { c.msg_type, uint32_t(count), uint32_t(count) * 16 } }));
		EXPECT_EQ(r[0].head, e);
	}
	EXPECT_EQ(out.text(), "");
}

TEST_P(Entries, CutMoreThanOnePacketOfEntries)
{
	const auto &c = GetParam();
	// 131072 * 16 is 2097152 bytes, which just fills one packet. One entry more leaves 16 bytes
	// for a second packet, and both packets then carry the full count as their arg.
	for (int count : { 131072, 131073 }) {
		module->clear_received();
		auto e = entries(count);
		EXPECT_EQ(c.call(count, e.data()), 0);
		uint32_t size = count * 16;
		ASSERT_TRUE(wait_packets(size > SPP_MAX_DATA ? 2 : 1));
		auto r = received();
		if (size > SPP_MAX_DATA) {
			EXPECT_TRUE(sent_exactly(r, { { c.msg_type, uint32_t(count), SPP_MAX_DATA },
			                              { c.msg_type, uint32_t(count), 16 } }));
			EXPECT_TRUE(r[0].more());
			// The second packet's checksum covers its own 16 bytes, not the whole payload.
			EXPECT_EQ(r[1].sum, qv::sim::checksum_of({ e.data() + SPP_MAX_DATA, 16 }));
		} else {
			EXPECT_TRUE(sent_exactly(r, { { c.msg_type, uint32_t(count), size } }));
			EXPECT_FALSE(r[0].more());
		}
	}
}

TEST_P(Entries, RefuseCountsThatAreNegativeOrTooLargeWithoutTraffic)
{
	const auto &c = GetParam();
	auto e = entries(1);
	// INT_MAX / 16 + 1 is 134217728, the smallest count whose size, 2147483648 bytes, no longer
	// fits an int. The buffer holds a single entry, so the count must be refused before the
	// entries are read.
	for (int count : { -1, INT_MIN, INT_MAX / 16 + 1, INT_MAX }) {
		StdoutCapture out;
		EXPECT_EQ(c.call(count, e.data()), -1) << count;
		EXPECT_EQ(mask_lines(out.text()),
		          c.answered ? "qv_api(N): \n error (-1):Receive failed ! "
		                     : "qv_api(N): \n error (-1):SEND iamge box failed ! ");
	}
	// The ping is answered, so packets sent before it would be in the record by now. Finding the
	// ping alone shows that the refused calls sent nothing.
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_TRUE(sent_exactly(received(), { { 50, 0, 0 } }));
}

INSTANTIATE_TEST_SUITE_P(Commands, Entries,
                         testing::Values(EntriesCase{ "BlobParms", qv_set_blob_parms, 61, true },
                                         EntriesCase{ "MeanStd", qv_set_blob_mean_std, 66, true },
                                         EntriesCase{ "FirstBoxImage", qv_send_first_box_image, 62,
                                                      false }),
                         [](const auto &info) { return info.param.name; });

TEST_F(Device, ModuleKeepsTheEntries)
{
	auto e = entries(4);
	StdoutCapture out;
	EXPECT_EQ(qv_set_blob_parms(4, e.data()), 0);
	EXPECT_EQ(qv_set_blob_mean_std(4, e.data()), 0);
	EXPECT_EQ(qv_send_first_box_image(4, e.data()), 0);
	EXPECT_EQ(qv_ping(), 0); // box entries are not answered: wait on something that is
	EXPECT_EQ(module->blob_parms(), e);
	EXPECT_EQ(module->mean_std(), e);
	EXPECT_EQ(module->boxes(), e);
}

TEST_F(Device, BoxImageReturnsWithoutWaitingForTheModule)
{
	// With the module gone no answer can come, so a result of 0 can rest on the send alone.
	module->vanish();
	auto e = entries(2);
	StdoutCapture out;
	EXPECT_EQ(qv_send_first_box_image(2, e.data()), 0);
	EXPECT_EQ(out.text(), "");
}
