// Null pointers where a command needs data, a record or a path: each fails
// with its usual message, sends nothing, and leaves the link whole.

#include "device_fixture.h"

#include <functional>

using namespace qv::test;

namespace {

// Drives one parameterized test from a table: each NullCase holds a command called with a null
// pointer and the output it must print. The test runs the call on a connected link with stdout
// captured, compares return value, last error and text, then pings to show that requests still get
// answers. A separate test covers an entry count of zero, where the null pointer is accepted.
struct NullCase {
	const char *name;
	std::function<int()> call;
	const char *output; // source lines masked as N
};

void PrintTo(const NullCase &c, std::ostream *os)
{
	*os << c.name;
}

const char kReceiveFailed[] = "qv_api(N): \n error (-1):Receive failed ! ";

class NullArgument : public Device, public testing::WithParamInterface<NullCase>
{};

} // namespace

// received() accumulates over the whole test, so the empty check has to come before the ping;
// afterwards the ping must be the sole packet on record.
TEST_P(NullArgument, FailsWithItsMessageAndSendsNothing)
{
	StdoutCapture out;
	EXPECT_EQ(GetParam().call(), -1);
	EXPECT_EQ(qv_last_error(), QV_E_ARG);
	EXPECT_EQ(mask_lines(out.text()), GetParam().output);
	EXPECT_TRUE(received().empty());
	// The module is not left waiting for a payload: the next request is
	// answered at once.
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_TRUE(sent_exactly(received(), { { QV_MSG_PING, 0, 0 } }));
}

// The commands that take a count get a nonzero one here, because with 0 they accept the null
// pointer. Each name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, NullArgument,
    testing::Values(
        NullCase{ "version", [] { return qv_version(nullptr); }, kReceiveFailed },
        NullCase{ "get_camera_config", [] { return qv_get_camera_config(nullptr); },
                  kReceiveFailed },
        NullCase{ "hardware_test", [] { return qv_hardware_test(nullptr); }, kReceiveFailed },
        NullCase{ "get_frame", [] { return qv_get_frame(nullptr); },
                  "qv_api(N): \n error (-1):send cmd failed!\n" },
        NullCase{ "set_camera_config", [] { return qv_set_camera_config(nullptr); },
                  kReceiveFailed },
        NullCase{ "set_blob_parms", [] { return qv_set_blob_parms(3, nullptr); },
                  kReceiveFailed },
        NullCase{ "set_blob_mean_std", [] { return qv_set_blob_mean_std(1, nullptr); },
                  kReceiveFailed },
        NullCase{ "send_first_box_image", [] { return qv_send_first_box_image(3, nullptr); },
                  "qv_api(N): \n error (-1):SEND iamge box failed ! " },
        NullCase{ "update_model", [] { return qv_update_model(nullptr); },
                  "can not find file: (null)\n" },
        NullCase{ "update_model_2", [] { return qv_update_model_2(nullptr); },
                  "can not find file: (null)\n" },
        NullCase{ "update_firmware", [] { return qv_update_firmware(nullptr); },
                  "can not find file: (null)\n" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Device, NoEntriesNeedNoData)
{
	// Keeps anything printed out of the test log; the text is not checked.
	StdoutCapture quiet;
	EXPECT_EQ(qv_set_blob_parms(0, nullptr), 0);
	EXPECT_EQ(qv_send_first_box_image(0, nullptr), 0);
}
