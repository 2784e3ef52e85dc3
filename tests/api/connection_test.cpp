// Connecting, disconnecting, and commands while disconnected.

#include "device_fixture.h"
#include "raw_peer.h"
#include "temp_dir.h"

using namespace qv::test;

namespace {

// Checks connecting and disconnecting through a replaceable link whose open and close functions
// merely count their calls and return a chosen result. The Connection fixture installs such a link
// and undoes it after each test, while a simulated module answers on the other end of the socket.
// A table then runs commands with no connection at all and compares the messages they print. The
// counters are globals because the link's functions take no argument through which a test could
// pass its own state.
int opens, closes;
int counting_open()
{
	opens++;
	return 0;
}
int failing_open()
{
	opens++;
	return -1;
}
int counting_close()
{
	closes++;
	return 0;
}

class Connection : public testing::Test
{
protected:
	void SetUp() override { opens = closes = 0; }
	// Runs after failed tests too, so a connection left open is closed here. The link is reset
	// last, because closing still goes through it and seam dies with the fixture.
	void TearDown() override
	{
		StdoutCapture quiet;
		qv_uninit();
		qv::set_link(nullptr);
	}

	// set_link() gets the address of a member, not of the argument, so callers may pass a
	// temporary. A second call overwrites the same object.
	void use(const qv::Link &l)
	{
		seam = l;
		qv::set_link(&seam);
	}

	qv::sim::SocketLink link;
	qv::Link seam{};
};

} // namespace

// The second qv_init() succeeds without opening or starting another reader thread. Inits are not
// counted: a single qv_uninit() closes the link.
TEST_F(Connection, InitTwiceOpensOnce)
{
	qv::sim::Module module(link.module());
	use({ counting_open, counting_close, link.host() });
	StdoutCapture out;
	EXPECT_EQ(qv_init(), 0);
	EXPECT_EQ(qv_init(), 0);
	EXPECT_EQ(opens, 1);
	EXPECT_EQ(qv_ping(), 0);
	EXPECT_EQ(out.count("spp read thread created\n"), 1u);
	EXPECT_EQ(qv_uninit(), 0);
	EXPECT_EQ(closes, 1);
}

TEST_F(Connection, FailedOpenLeavesTheLibraryDisconnectedUntilARetry)
{
	qv::sim::Module module(link.module());
	use({ failing_open, counting_close, link.host() });
	StdoutCapture out;
	EXPECT_EQ(qv_init(), -1);
	EXPECT_EQ(qv_ping(), -1);
	EXPECT_TRUE(module.received().empty());

	// The failed attempt left the socket unused, so the same host end serves the retry.
	use({ counting_open, counting_close, link.host() });
	EXPECT_EQ(qv_init(), 0);
	EXPECT_EQ(qv_ping(), 0);
}

// Opening succeeds but the link has no I/O functions, so setup fails after the open. The close
// count of 1 shows that the half-made connection was undone.
TEST_F(Connection, EndpointThatCannotBeCreatedClosesTheLinkAgain)
{
	use({ counting_open, counting_close, { nullptr, nullptr, nullptr, nullptr } });
	EXPECT_EQ(qv_init(), -1);
	EXPECT_EQ(opens, 1);
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(qv_ping(), -1);
}

// The callback is registered once, before the first qv_init(), and the indication is injected only
// after the second, so it can arrive only if the registration outlived qv_uninit().
TEST_F(Connection, ReconnectKeepsTheCallbacks)
{
	qv::sim::Module module(link.module());
	use({ counting_open, counting_close, link.host() });
	static std::atomic<int> markers;
	markers = 0;
	qv_register_box_device_cb([](const uint8_t *, void *) { markers++; }, nullptr);
	StdoutCapture out;
	ASSERT_EQ(qv_init(), 0);
	EXPECT_EQ(qv_uninit(), 0);
	ASSERT_EQ(qv_init(), 0);
	module.inject(packet_bytes(SPP_KIND_IND, 0, QV_IND_BOX_DEVICE, 0, { 1, 2, 3, 4 }));
	EXPECT_TRUE(wait_until([] { return markers == 1; }));
	// Since registrations survive a disconnect, this one would otherwise carry over into later
	// tests.
	qv_register_box_device_cb(nullptr, nullptr);
}

struct Offline {
	const char *name;
	std::function<int()> call;
	const char *message;

	friend void PrintTo(const Offline &c, std::ostream *os) { *os << c.name; }
};

// Has no SetUp, so no test of this suite calls qv_init().
class Disconnected : public testing::TestWithParam<Offline>
{
};

TEST_P(Disconnected, CommandFailsWithoutTrafficAndPrintsItsUsualMessage)
{
	StdoutCapture out;
	EXPECT_EQ(GetParam().call(), -1);
	EXPECT_EQ(mask_lines(out.text()), GetParam().message);
}

const char *const kFailed = "qv_api(N): \n error (-1):Receive failed ! ";
// Valid targets for the commands below, so that they fail for want of a connection and not for a
// null argument. Being globals, they can be used by lambdas without captures.
qv_version_info version;
qv_camera_config config;
qv_hw_test hw;
qv_frame frame;
uint8_t entry[16];

// The upload needs a file that exists, or it would stop at "can not find file" instead. Its five
// bytes are the data_size=5 in the expected message. Each row calls this when its test runs, not
// when the table is built.
std::string small_file()
{
	return test_temp_dir().write("offline-upload.bin", { 'a', 'b', 'c', 'd', 'e' });
}

INSTANTIATE_TEST_SUITE_P(
    Commands, Disconnected,
    testing::Values(Offline{ "Ping", [] { return qv_ping(); }, "" },
                    Offline{ "StartCamera", [] { return qv_start_camera(); }, "" },
                    Offline{ "StopCamera", [] { return qv_stop_camera(); }, "" },
                    Offline{ "StartVideo", [] { return qv_start_camera_video(); }, "" },
                    Offline{ "Version", [] { return qv_version(&version); }, kFailed },
                    Offline{ "SetConfig", [] { return qv_set_camera_config(&config); }, kFailed },
                    Offline{ "GetConfig", [] { return qv_get_camera_config(&config); }, kFailed },
                    Offline{ "HardwareTest", [] { return qv_hardware_test(&hw); }, kFailed },
                    Offline{ "BlobParms", [] { return qv_set_blob_parms(1, entry); }, kFailed },
                    Offline{ "MeanStd", [] { return qv_set_blob_mean_std(1, entry); }, kFailed },
                    Offline{ "FirstBoxImage", [] { return qv_send_first_box_image(1, entry); },
                             "qv_api(N): \n error (-1):SEND iamge box failed ! " },
                    Offline{ "GetFrame", [] { return qv_get_frame(&frame); },
                             "qv_api(N): \n error (-1):send cmd failed!\n" },
                    Offline{ "UpdateModel", [] { return qv_update_model(small_file().c_str()); },
                             "ret=-1, arg=0 data_size=5\n" }),
    [](const auto &info) { return info.param.name; });
