// What the library adds for bindings and tools: the log hook, the reason of
// the last failure, names for result codes, and the lost-link callback.

#include "device_fixture.h"
#include "temp_dir.h"

#include <libusb.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace qv::test;

namespace {

// Sets a callback, cuts the link or provokes a failure through the public qv_ calls, then compares
// what the library reports. Lines gathers log text under its own lock and hands out a copy, so a
// message may arrive on one thread while a test reads on another. Tests on the Device fixture
// script the module's answers with rules, while the plain ones need no module. The hook, the
// callback and the request timeout are set by calls that take no handle, so the tests that change
// one also put it back.
struct Lines {
	std::mutex lock;
	std::vector<std::string> texts;

	// Static so that it converts to a plain function pointer; the Lines to fill comes back through
	// p. The text is copied, so it need not outlive the call.
	static void hook(const char *text, void *p)
	{
		auto *s = static_cast<Lines *>(p);
		std::lock_guard l(s->lock);
		s->texts.emplace_back(text);
	}
	std::vector<std::string> taken()
	{
		std::lock_guard l(lock);
		return texts;
	}
};

} // namespace

TEST_F(Device, LogHookGetsEachMessageWholeAndNullRestoresStandardOutput)
{
	Lines lines;
	StdoutCapture out;
	EXPECT_EQ(qv_set_log_cb(Lines::hook, &lines), 0);
	qv_version_info v;
	ASSERT_EQ(qv_version(&v), 0);
	qv_camera_config c;
	ASSERT_EQ(qv_get_camera_config(&c), 0);
	EXPECT_EQ(qv_set_log_cb(nullptr, nullptr), 0);
	// While a hook is set the text goes to it alone, with no second copy on standard output.
	EXPECT_EQ(out.text(), "");
	// One element is one call of the hook, so the camera record arrives as five separate messages,
	// line ends included.
	EXPECT_EQ(lines.taken(),
	          (std::vector<std::string>{
	              "Receive successfully ! and result = " + std::to_string(v.version) + "\n",
	              "\n Receive successfully ! and config : \n",
	              "  width =" + std::to_string(c.width) + "\n",
	              "  height =" + std::to_string(c.height) + "\n",
	              "  id =" + std::to_string(c.id) + "\n",
	              "  fps =" + std::to_string(c.fps) + "\n" }));

	// The same command now prints what the hook got first, so both ways out carry identical text.
	ASSERT_EQ(qv_version(&v), 0);
	EXPECT_EQ(out.text(), lines.taken()[0]);
}

TEST(LogHook, ALongMessageReachesTheHookWhole)
{
	Lines lines;
	// With 19 characters before it and a line end after it, the message is 1020 characters long. A
	// name this long exceeds the 255 bytes that common file systems allow, so the file cannot
	// exist.
	std::string path(1000, 'x');
	qv_set_log_cb(Lines::hook, &lines);
	EXPECT_EQ(qv_update_model(path.c_str()), -1);
	qv_set_log_cb(nullptr, nullptr);
	EXPECT_EQ(lines.taken(), (std::vector<std::string>{ "can not find file: " + path + "\n" }));
}

TEST(ResultNames, EveryCodeHasAName)
{
	// -1 is both the library's own failure and libusb's I/O error, hence the joint name. Positive
	// codes are the module's verdicts, and -13 falls in the gap between libusb's -12 and -99.
	struct Case {
		int code;
		const char *name;
	} cases[] = {
		{ 0, "success" },
		{ -1, "failure (library, or libusb I/O error)" },
		{ LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT" },
		{ LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE" },
		{ LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE" },
		{ LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER" },
		{ 19, "module verdict 19" },
		{ -13, "unknown error -13" },
		{ -100000, "unknown error -100000" },
	};
	for (const Case &c : cases)
		EXPECT_STREQ(qv_strerror(c.code), c.name) << c.code;
}

TEST(LastError, NamesWhyACommandFailedWhileDisconnected)
{
	StdoutCapture quiet;
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_EQ(qv_last_error(), QV_E_NOT_CONNECTED);
	// Bad arguments, and below a missing file, are reported ahead of the missing connection.
	EXPECT_EQ(qv_set_blob_parms(-1, nullptr), -1);
	EXPECT_EQ(qv_last_error(), QV_E_ARG);
	EXPECT_EQ(qv_update_firmware("/nonexistent/firmware.bin"), -1);
	EXPECT_EQ(qv_last_error(), QV_E_FILE);
}

TEST_F(Device, LastErrorTellsALinkFailureFromAWrongAnswer)
{
	StdoutCapture quiet;
	// Four bytes cannot be a version record, so the exchange works but the command fails with -1.
	module->add_rule({ .msg_type = QV_MSG_VERSION, .payload_size = 4 });
	qv_version_info v;
	EXPECT_EQ(qv_version(&v), -1);
	EXPECT_EQ(qv_last_error(), QV_E_ANSWER);

	link.cut(LIBUSB_ERROR_NO_DEVICE);
	// A link failure returns libusb's own code instead of -1.
	EXPECT_EQ(qv_ping(), LIBUSB_ERROR_NO_DEVICE);
	EXPECT_EQ(qv_last_error(), QV_E_LINK);
}

TEST_F(Device, LostLinkIsReportedOnceWithTheFirstFailure)
{
	// Static because a lambda passed as a plain function pointer cannot capture, and reset below
	// because statics keep their values when the test is repeated.
	static std::atomic<int> calls, code;
	calls = code = 0;
	qv_register_link_lost_cb(
	    [](int c, void *) {
		    calls++;
		    code = c;
	    },
	    nullptr);
	StdoutCapture quiet;
	link.cut(LIBUSB_ERROR_NO_DEVICE);
	// No request is made after the cut, so the report must come from the background reading.
	EXPECT_TRUE(wait_until([] { return calls.load() == 1; }));
	// Later failed reads report nothing more.
	EXPECT_TRUE(quiet.wait_for("read data failed! ", 4));
	qv_register_link_lost_cb(nullptr, nullptr);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(code, LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(Device, RequestTimeoutBoundsEachRequestAndTheUploadVerdict)
{
	StdoutCapture quiet;
	EXPECT_EQ(qv_set_request_timeout(0), -1);
	EXPECT_EQ(qv_last_error(), QV_E_ARG);
	EXPECT_EQ(qv_set_request_timeout(-5), -1);

	ASSERT_EQ(qv_set_request_timeout(200), 0);
	// The rule swallows one ping only, as the second one below succeeds.
	module->add_rule({ .msg_type = QV_MSG_PING, .drop = true });
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_EQ(qv_last_error(), QV_E_TIMEOUT);
	EXPECT_EQ(qv_ping(), 0) << "the next request is answered as usual";

	// Only the closing request goes unanswered, so the announcement and the data pass and the
	// timeout must come from waiting for the verdict.
	module->add_rule({ .msg_type = QV_MSG_UPDATE_FIRMWARE,
	                   .request_arg = uint32_t(QV_UPLOAD_ARG_END),
	                   .drop = true });
	const std::string path =
	    test_temp_dir().write("request-timeout.bin", { 'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e' });
	EXPECT_EQ(qv_update_firmware(path.c_str()), -1);
	EXPECT_EQ(qv_last_error(), QV_E_TIMEOUT);
	ASSERT_EQ(qv_set_request_timeout(QV_REQ_TIMEOUT_MS), 0);
}
