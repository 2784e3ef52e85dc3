// The USB link through real libusb on the emulated device.
#include "usb_device.h"

#include "qv.h"
#include "qv_api_internal.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using qv::sim::Descriptors;
using qv::sim::DeviceConfig;
using qv::sim::Dir;
using qv::sim::UsbDevice;

namespace {

// "qv_usb(123): " becomes "qv_usb(N): ".
std::string without_line_numbers(const std::string &s)
{
	// The tag includes the bracket, so the digits begin right after it. In "qv_usb(123): " the tag
	// is found at 0, end moves from 7 to 10, and "qv_usb(N" is written.
	const std::string tag = "qv_usb(";
	std::string out;
	size_t i = 0;
	for (size_t at; (at = s.find(tag, i)) != std::string::npos;) {
		size_t end = at + tag.size();
		while (end < s.size() && isdigit(static_cast<unsigned char>(s[end])))
			end++;
		out += s.substr(i, at - i) + tag;
		// Digits become N only when "): " follows them; otherwise they are copied back unchanged.
		if (end > at + tag.size() && s.compare(end, 3, "): ") == 0)
			out += "N";
		else
			out += s.substr(at + tag.size(), end - at - tag.size());
		// Scanning resumes before the "): ", which is copied with the next piece or by the final
		// substr.
		i = end;
	}
	return out + s.substr(i);
}

// Collects what is printed on stdout while it lives.
class Stdout
{
public:
	// The redirection is done on descriptor 1, so it takes in what the library prints from
	// whichever thread, not only from the test's own.
	Stdout()
	{
		// Text still buffered from before would otherwise be flushed into the temporary file and
		// counted as captured.
		fflush(stdout);
		file_ = tmpfile();
		saved_ = dup(1);
		dup2(fileno(file_), 1);
	}
	// A capture nobody asked the text of must still give stdout back, so text() is run for its
	// side effect before the file is closed.
	~Stdout()
	{
		if (saved_ >= 0)
			text();
		fclose(file_);
	}
	// Ends the capture and returns the text, with the source line numbers of
	// "qv_usb(N): " reports replaced by N.
	std::string text()
	{
		// saved_ doubles as the mark of a running capture: it is -1 once stdout is restored, and
		// later calls return the stored text.
		if (saved_ >= 0) {
			// The flush has to come while descriptor 1 still leads to the file, or the last
			// buffered text would go to the real stdout.
			fflush(stdout);
			dup2(saved_, 1);
			close(saved_);
			saved_ = -1;
			std::string s;
			// Descriptor 1 shared its file offset with file_, so after the writes the position is
			// at the end of the text.
			rewind(file_);
			for (int c; (c = fgetc(file_)) != EOF;)
				s += static_cast<char>(c);
			text_ = without_line_numbers(s);
		}
		return text_;
	}

private:
	FILE *file_;
	int saved_;
	std::string text_;
};

// libusb runs a thread of this name while a context lives.
bool libusb_thread_running()
{
	bool found = false;
	DIR *d = opendir("/proc/self/task");
	while (dirent *e = readdir(d)) {
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string name;
		// An entry without a readable comm file, such as a thread that ended since readdir, makes
		// getline fail and counts as no match.
		found |= std::getline(comm, name) && name == "libusb_event";
	}
	closedir(d);
	return found;
}

// Waits up to 2 s for libusb's thread to be there (running) or gone.
bool libusb_thread_becomes(bool running)
{
	// The state is looked at before the deadline is, so a thread that is already as wanted returns
	// at once without a sleep.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	while (libusb_thread_running() != running) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// The thread names itself once it runs, a moment after libusb_init returns.
bool libusb_started()
{
	return libusb_thread_becomes(true);
}

// libusb has closed once its thread is gone; a joined thread can linger in
// /proc for a moment.
bool libusb_closed()
{
	return libusb_thread_becomes(false);
}

// Table cases print as their names.
template <class Case>
requires requires(const Case &c)
{
	c.name;
}
// GoogleTest finds this by argument-dependent lookup, as the case types share this namespace. The
// constraint keeps it from applying to types without a name member; without it, a case would print
// as raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// The expected output is built from these pieces in the order of printing: opened, walk, summary.
// The tests compare the whole text, so an additional or missing line fails them, and the spelling
// has to match the library's output exactly.
const char kOpened[] = "\nopen device successfully!\n";
// Classes and addresses are printed in hexadecimal without a prefix: class 0xFF shows as ff,
// endpoint 0x81 as 81.
const char kModuleWalk[] = "num_altsetting = 1\n"
                           "class: ff, sub_class=0, interface number=0, enpoint number=2\n"
                           "endpoint: type=5, address=81\n"
                           "endpoint: type=5, address=1\n";
// This line is the same whether the walk found the module or took nothing, because the values set
// before each test equal the module's. Only the walk's own lines tell the two apart.
const char kSummaryAtLoad[] = "vcs interface number: 0, endpoint in: 81, endpoint out: 1\n";

// Holds the emulated device and brings the library's global link state to a known point around
// each test. Tests drive the host side through the qv_usb functions and the device side through
// dev.
class UsbLink : public testing::Test
{
protected:
	void SetUp() override
	{
		// Each test starts from the values at load.
		g_endpoint_in = 0x81;
		// The globals outlive a test, and a walk without a match leaves them alone, so values such
		// as interface 2 from an earlier test would show up in the next one's summary.
		g_endpoint_out = 0x01;
		g_interface_num = 0;
	}
	void TearDown() override
	{
		// A handle that is still set means the test ended with the link open, also after a failed
		// ASSERT. It is closed before the device goes, so that the release still has a device to
		// act on.
		if (g_dev_handle) {
			Stdout quiet;
			qv_usb_uninit();
		}
		dev.reset();
	}

	// Plugs in a device and opens the link; returns what qv_usb_init printed.
	std::string open(DeviceConfig config = {}, int expect = 0)
	{
		// The new device is constructed before the assignment destroys the old one. A test that
		// replaces its device therefore resets dev first, so that the two never exist together.
		dev = std::make_unique<UsbDevice>(std::move(config));
		Stdout out;
		// The check is an EXPECT because ASSERT can only be used in functions returning void.
		EXPECT_EQ(qv_usb_init(), expect);
		return out.text();
	}
	void open_module()
	{
		EXPECT_EQ(open(), std::string(kOpened) + kModuleWalk + kSummaryAtLoad);
	}

	std::unique_ptr<UsbDevice> dev;
};

// ------------------------------------------------------------ descriptor walk

struct WalkCase {
	const char *name;
	Descriptors descriptors;
	const char *walk;    // lines between "open device successfully!" and the summary
	const char *summary; // the summary line
	unsigned claimed;    // interface claimed
};

class DescriptorWalk : public UsbLink, public testing::WithParamInterface<WalkCase>
{
};

TEST_P(DescriptorWalk, PrintsTheSettingsAndTakesTheLastVendorSpecificOne)
{
	const WalkCase &c = GetParam();
	DeviceConfig config;
	config.descriptors = c.descriptors.blob();
	EXPECT_EQ(open(config), std::string(kOpened) + c.walk + c.summary);
	// Comparing the whole set also shows that no second interface was claimed along the way.
	EXPECT_EQ(dev->claimed(), std::set<unsigned>{ c.claimed });
}

// In TwoVendorSpecificSettings interface 0 first gives 81 and 1. Setting 0 of interface 1 has
// class 3, so its endpoints are neither listed nor taken. Setting 1 then gives 82, 86 and 3: the
// later IN endpoint replaces the earlier, which leaves interface 1 with 86 and 3. In
// OnlyAnInEndpoint nothing replaces the OUT address, so it stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorWalk,
    testing::Values(
        WalkCase{ "Module", Descriptors::module(), kModuleWalk, kSummaryAtLoad, 0 },
        WalkCase{ "NoVendorSpecificSetting",
                  Descriptors().interface(0, 0, 0x08, 0x06).endpoint(0x83).endpoint(0x04),
                  "num_altsetting = 1\n"
                  "class: 8, sub_class=6, interface number=0, enpoint number=2\n",
                  kSummaryAtLoad, 0 },
        WalkCase{ "TwoVendorSpecificSettings",
                  Descriptors()
                      .interface(0, 0, 0xFF)
                      .endpoint(0x81)
                      .endpoint(0x01)
                      .interface(1, 0, 0x03, 0x01)
                      .endpoint(0x85, Descriptors::kInterrupt)
                      .interface(1, 1, 0xFF, 0x42)
                      .endpoint(0x82)
                      .endpoint(0x86)
                      .endpoint(0x03),
                  "num_altsetting = 1\n"
                  "class: ff, sub_class=0, interface number=0, enpoint number=2\n"
                  "endpoint: type=5, address=81\n"
                  "endpoint: type=5, address=1\n"
                  "num_altsetting = 2\n"
                  "class: 3, sub_class=1, interface number=1, enpoint number=1\n"
                  "class: ff, sub_class=42, interface number=1, enpoint number=3\n"
                  "endpoint: type=5, address=82\n"
                  "endpoint: type=5, address=86\n"
                  "endpoint: type=5, address=3\n",
                  "vcs interface number: 1, endpoint in: 86, endpoint out: 3\n", 1 },
        WalkCase{ "OnlyAnInEndpoint", Descriptors().interface(0, 0, 0xFF).endpoint(0x82),
                  "num_altsetting = 1\n"
                  "class: ff, sub_class=0, interface number=0, enpoint number=1\n"
                  "endpoint: type=5, address=82\n",
                  "vcs interface number: 0, endpoint in: 82, endpoint out: 1\n", 0 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbLink, WalkWithoutAMatchKeepsTheValuesOfTheLastOne)
{
	// Values unlike those at load are needed here, so that the second summary can only have got
	// them from this device.
	DeviceConfig first;
	first.descriptors =
	    Descriptors().interface(2, 0, 0xFF).endpoint(0x83).endpoint(0x04).blob();
	open(first);
	Stdout quiet;
	ASSERT_EQ(qv_usb_uninit(), 0);
	// Ends the capture early, so that stdout is the real one again and a failure message from the
	// checks below is not swallowed.
	quiet.text();
	dev.reset();

	DeviceConfig second;
	second.descriptors = Descriptors().interface(0, 0, 0x0A).blob();
	// The second device has only interface 0 and no endpoints, yet the summary still gives 2, 83
	// and 4. The opening is also expected to succeed with these old values.
	EXPECT_EQ(open(second), std::string(kOpened) +
	                            "num_altsetting = 1\n"
	                            "class: a, sub_class=0, interface number=0, enpoint number=0\n"
	                            "vcs interface number: 2, endpoint in: 83, endpoint out: 4\n");
}

// An active configuration libusb cannot give: the walk is skipped silently
// and the opening goes on with the values it had.
struct UnreadableCase {
	const char *name;
	std::string configuration;
	Descriptors descriptors;
};

class UnreadableConfiguration : public UsbLink, public testing::WithParamInterface<UnreadableCase>
{
};

TEST_P(UnreadableConfiguration, SkipsTheWalkAndClaimsAsBefore)
{
	DeviceConfig config;
	config.configuration = GetParam().configuration;
	config.descriptors = GetParam().descriptors.blob();
	// The expected text goes straight from the opening to the summary. With the module's
	// descriptors this gap is the only sign of the skipped walk, since the values would be the
	// same either way.
	EXPECT_EQ(open(config), std::string(kOpened) + kSummaryAtLoad);
	EXPECT_EQ(dev->claimed(), std::set<unsigned>{ 0 });
}

// CorruptDescriptor has endpoint 0x82 behind the bad descriptor, so a walk that got that far would
// change the summary from 81 to 82.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableConfiguration,
    testing::Values(UnreadableCase{ "Unconfigured", "", Descriptors::module() },
                    UnreadableCase{ "ActiveValueWithoutDescriptor", "2", Descriptors::module() },
                    // A descriptor of length 1 before the first interface.
                    UnreadableCase{
                        "CorruptDescriptor", "1",
                        Descriptors().raw({ 1, 0x24 }).interface(0, 0, 0xFF).endpoint(0x82) }),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ kernel driver, claim

struct DriverCase {
	const char *name;
	std::string driver;
	// The error with which detaching the driver fails; 0 lets it succeed.
	int detach_errno;
	const char *lines; // after the summary
	int result;
};

class KernelDriver : public UsbLink, public testing::WithParamInterface<DriverCase>
{
};

TEST_P(KernelDriver, IsDetachedWhenItCanBe)
{
	const DriverCase &c = GetParam();
	DeviceConfig config;
	config.kernel_driver = c.driver;
	config.detach_errno = c.detach_errno;
	EXPECT_EQ(open(config, c.result),
	          std::string(kOpened) + kModuleWalk + kSummaryAtLoad + c.lines);
	// The driver is expected to be still bound just where the opening fails: result 0 means no
	// driver is left on interface 0, result -1 that it stayed.
	EXPECT_EQ(dev->driver_bound(0), c.result != 0);
}

// In NotDetachable the EPERM of the detach is not reported itself. It shows in the missing
// "deactiveted" line and in the claim's -6.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelDriver,
    testing::Values(DriverCase{ "None", "", 0, "", 0 },
                    DriverCase{ "Detachable", "cdc_acm", 0,
                                "\nKernel driver active\n\nKernel driver deactiveted\n", 0 },
                    // The driver stays and the claim then fails: LIBUSB_ERROR_BUSY.
                    DriverCase{ "NotDetachable", "cdc_acm", EPERM,
                                "\nKernel driver active\n"
                                "qv_usb(N): \nerror (-6):Bind interface failed!\n",
                                -1 }),
    [](const auto &info) { return std::string(info.param.name); });

struct ClaimCase {
	const char *name;
	int err;
	int code; // libusb's
};

class ClaimFailure : public UsbLink, public testing::WithParamInterface<ClaimCase>
{
};

TEST_P(ClaimFailure, ReportsLibusbsCodeAndUndoesTheOpening)
{
	DeviceConfig config;
	config.claim_errno = GetParam().err;
	EXPECT_EQ(open(config, -1), std::string(kOpened) + kModuleWalk + kSummaryAtLoad +
	                                "qv_usb(N): \nerror (" + std::to_string(GetParam().code) +
	                                "):Bind interface failed!\n");
	EXPECT_EQ(g_dev_handle, nullptr);
	// The thread's end shows that the failed opening also closed the libusb context, not only the
	// device handle.
	EXPECT_TRUE(libusb_closed());

	// A retry starts clean and succeeds.
	dev->set_claim_errno(0);
	// The same device is used without replugging, so whatever the failed attempt had left open or
	// claimed would show here.
	Stdout out;
	EXPECT_EQ(qv_usb_init(), 0);
	EXPECT_EQ(out.text(), std::string(kOpened) + kModuleWalk + kSummaryAtLoad);
}

// EACCES stands for the errors without a code of their own at the claim, which come back as
// LIBUSB_ERROR_OTHER.
INSTANTIATE_TEST_SUITE_P(Cases, ClaimFailure,
                         testing::Values(ClaimCase{ "Busy", EBUSY, LIBUSB_ERROR_BUSY },
                                         ClaimCase{ "NotFound", ENOENT, LIBUSB_ERROR_NOT_FOUND },
                                         ClaimCase{ "Other", EACCES, LIBUSB_ERROR_OTHER }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbLink, NoDeviceFailsToOpenAndClosesLibusbThenADeviceArrives)
{
	{
		Stdout out;
		EXPECT_EQ(qv_usb_init(), -1);
		EXPECT_EQ(out.text(), "qv_usb(N): \nerror : open device failed !\n");
	}
	EXPECT_EQ(g_dev_handle, nullptr);
	EXPECT_TRUE(libusb_closed());
	open_module();
}

// ------------------------------------------------------------ transfers

TEST_F(UsbLink, MovesBytesBothWaysWhateverTheContext)
{
	open_module();
	// The context argument must make no difference, so a null and a non-null pointer go through
	// the same steps on one connection.
	for (void *ctx : { static_cast<void *>(nullptr), static_cast<void *>(this) }) {
		std::vector<uint8_t> out{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
		// The device reads on another thread because the write returns only when the device has
		// taken the bytes or the time-out has passed.
		auto device_read = std::async([&] {
			std::vector<uint8_t> got(16);
			got.resize(static_cast<size_t>(dev->read(got.data(), 16, 1000)));
			return got;
		});
		Stdout quiet;
		EXPECT_EQ(qv_usb_write(ctx, out.data(), 16, 1000), 16);
		EXPECT_EQ(device_read.get(), out);

		// A read of 16 that brings 5 returns 5.
		const uint8_t in[5] = { 0xD1, 0, 0xFF, 0x80, 7 };
		// No second thread is needed in this direction: the device side queues its bytes, and the
		// host's read fetches them afterwards.
		ASSERT_EQ(dev->write(in, 5, 0), 5);
		uint8_t got[16] = {};
		EXPECT_EQ(qv_usb_read(ctx, got, 16, 1000), 5);
		EXPECT_EQ(std::vector<uint8_t>(got, got + 5), std::vector<uint8_t>(in, in + 5));
		EXPECT_EQ(quiet.text(), "");
	}
}

TEST_F(UsbLink, LargeTransfersAreOneUrbEach)
{
	open_module();
	std::vector<uint8_t> big(SPP_MAX_DATA);
	// The values step by 7 modulo 256, so byte 37 holds 259 - 256 = 3, and a byte lost or shifted
	// by one changes what follows.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<uint8_t>(i * 7);
	const int n = static_cast<int>(big.size());

	auto device_read = std::async([&] {
		std::vector<uint8_t> got(big.size());
		size_t off = 0;
		// One read on the device side may bring less than was asked for, so it goes on until all
		// has come or a read gives nothing.
		while (off < got.size()) {
			int r =
			    dev->read(got.data() + off, static_cast<int>(got.size() - off), 2000);
			if (r <= 0)
				break;
			off += static_cast<size_t>(r);
		}
		return got;
	});
	EXPECT_EQ(qv_usb_write(nullptr, big.data(), n, 5000), n);
	// Compared with EXPECT_TRUE, so that a failure does not print both large buffers.
	EXPECT_TRUE(device_read.get() == big);
	// The count runs from the creation of the device, so a 1 here means that the opening submitted
	// nothing and the write was not split.
	EXPECT_EQ(dev->submitted(Dir::out), 1u);

	ASSERT_EQ(dev->write(big.data(), n, 0), n);
	std::vector<uint8_t> got(big.size());
	EXPECT_EQ(qv_usb_read(nullptr, got.data(), n, 5000), n);
	EXPECT_TRUE(got == big);
	EXPECT_EQ(dev->submitted(Dir::in), 1u);
}

TEST_F(UsbLink, WaitingForDataSleepsInsteadOfPolling)
{
	open_module();
	// The opening makes ioctls of its own, which are subtracted below.
	const size_t before = dev->ioctls();
	uint8_t buf[16];
	EXPECT_EQ(qv_usb_read(nullptr, buf, 16, 300), 0);
	// Polling once a millisecond would need some 300 ioctls over this read, so a limit of 10 tells
	// sleeping from polling with room to spare.
	EXPECT_LT(dev->ioctls() - before, 10u);
}

// Time-outs give 0 and print nothing, also when part of the data had moved.
struct TimeoutCase {
	const char *name;
	Dir dir;
	int moved_first; // bytes that move before the time-out
};

class TransferTimeout : public UsbLink, public testing::WithParamInterface<TimeoutCase>
{
};

// A read that times out gives the bytes that moved before it (none: 0); a
// write that times out gives 0.
TEST_P(TransferTimeout, GivesTheBytesReadOrZero)
{
	const TimeoutCase &c = GetParam();
	open_module();
	std::vector<uint8_t> buf(16, 0x5A);
	Stdout out;
	if (c.dir == Dir::in) {
		// The freeze comes before the data: 16 bytes are then queued, but in ReadPartial only 5
		// get through before the read times out.
		dev->freeze(Dir::in, static_cast<size_t>(c.moved_first));
		ASSERT_EQ(dev->write(buf.data(), 16, 0), 16);
		EXPECT_EQ(qv_usb_read(nullptr, buf.data(), 16, 50), c.moved_first);
	} else {
		auto device_read = std::async([&] {
			uint8_t got[16];
			return c.moved_first ? dev->read(got, c.moved_first, 1000) : 0;
		});
		// The result is 0 even in WritePartial, where the device has taken 5 of the 16 bytes, so a
		// caller cannot tell from it whether part of the data went out.
		EXPECT_EQ(qv_usb_write(nullptr, buf.data(), 16, 50), 0);
		EXPECT_EQ(device_read.get(), c.moved_first);
	}
	EXPECT_EQ(out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferTimeout,
                         testing::Values(TimeoutCase{ "ReadNothing", Dir::in, 0 },
                                         TimeoutCase{ "ReadPartial", Dir::in, 5 },
                                         TimeoutCase{ "WriteNothing", Dir::out, 0 },
                                         TimeoutCase{ "WritePartial", Dir::out, 5 }),
                         [](const auto &info) { return std::string(info.param.name); });

// Transfer errors give libusb's code and the message, once per failing call.
struct ErrorCase {
	const char *name;
	Dir dir;
	int err;  // URB status, negated
	int code; // libusb's
};

class TransferError : public UsbLink, public testing::WithParamInterface<ErrorCase>
{
};

TEST_P(TransferError, GivesLibusbsCode)
{
	const ErrorCase &c = GetParam();
	open_module();
	// Only the next transfer in this direction fails, and the device stays plugged in, also in
	// ReadGone, where just the transfer's status says that it has gone.
	dev->fail_next(c.dir, 1, c.err);
	uint8_t buf[16] = {};
	const bool in = c.dir == Dir::in;
	Stdout out;
	EXPECT_EQ(in ? qv_usb_read(nullptr, buf, 16, 1000) : qv_usb_write(nullptr, buf, 16, 1000),
	          c.code);
	EXPECT_EQ(out.text(),
	          "qv_usb(N): \n error (" + std::to_string(c.code) +
	              (in ? "): usb recv data failed!\n" : "): usb send data failed!\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferError,
    testing::Values(ErrorCase{ "WriteProtocol", Dir::out, EPROTO, LIBUSB_ERROR_IO },
                    ErrorCase{ "WriteStall", Dir::out, EPIPE, LIBUSB_ERROR_PIPE },
                    ErrorCase{ "ReadProtocol", Dir::in, EPROTO, LIBUSB_ERROR_IO },
                    ErrorCase{ "ReadStall", Dir::in, EPIPE, LIBUSB_ERROR_PIPE },
                    ErrorCase{ "ReadOverflow", Dir::in, EOVERFLOW, LIBUSB_ERROR_OVERFLOW },
                    ErrorCase{ "ReadGone", Dir::in, ENODEV, LIBUSB_ERROR_NO_DEVICE }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbLink, UnplugFailsTheWaitingReadAndEveryLaterTransfer)
{
	open_module();
	uint8_t buf[16] = {};
	Stdout out;
	auto pending = std::async([&] { return qv_usb_read(nullptr, buf, 16, 5000); });
	// Makes sure that the read is already waiting on the device. Otherwise the unplug could come
	// first, and the test would check a read that fails at its start.
	ASSERT_TRUE(dev->wait_pending(Dir::in, 2000));
	dev->unplug();
	EXPECT_EQ(pending.get(), LIBUSB_ERROR_NO_DEVICE);
	EXPECT_EQ(qv_usb_write(nullptr, buf, 16, 1000), LIBUSB_ERROR_NO_DEVICE);
	EXPECT_EQ(out.text(), "qv_usb(N): \n error (-4): usb recv data failed!\n"
	                      "qv_usb(N): \n error (-4): usb send data failed!\n");
}

// Reads without a time-out end only when something ends them.
TEST_F(UsbLink, StoppedReadsEndThePendingOneAndReturnZeroUntilTheNextOpening)
{
	open_module();
	uint8_t buf[16] = {};
	Stdout out;
	// The time-out of 0 sets no limit, so the read needs a thread of its own, and get() below
	// returns only if the stop really ends it.
	auto pending =
	    std::async(std::launch::async, [&] { return qv_usb_read(nullptr, buf, 16, 0); });
	ASSERT_TRUE(dev->wait_pending(Dir::in, 2000));
	qv::usb_stop_reads();
	EXPECT_EQ(pending.get(), 0);
	const size_t submitted = dev->submitted(Dir::in);
	const uint8_t in[5] = { 1, 2, 3, 4, 5 };
	ASSERT_EQ(dev->write(in, 5, 0), 5);
	EXPECT_EQ(qv_usb_read(nullptr, buf, 16, 0), 0);
	// An unchanged count shows that the stopped read returned without submitting a URB, although
	// five bytes were waiting for it.
	EXPECT_EQ(dev->submitted(Dir::in), submitted);
	// Writes go on.
	auto device_read = std::async([&] { return dev->read(buf, 16, 1000); });
	EXPECT_EQ(qv_usb_write(nullptr, buf, 16, 1000), 16);
	EXPECT_EQ(device_read.get(), 16);

	ASSERT_EQ(qv_usb_uninit(), 0);
	ASSERT_EQ(qv_usb_init(), 0);
	// The five bytes sent while reads were stopped are still queued in the device, and the first
	// read after reopening gets them.
	EXPECT_EQ(qv_usb_read(nullptr, buf, 16, 1000), 5);
	EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(in, in + 5));
	EXPECT_EQ(out.text(),
	          "Interface released\n" + std::string(kOpened) + kModuleWalk + kSummaryAtLoad);
}

// ------------------------------------------------------------ closing

TEST_F(UsbLink, UninitReleasesAndCloses)
{
	open_module();
	// Waits for the thread to show its name first; otherwise the check for its end below could
	// pass merely because it had not started yet.
	ASSERT_TRUE(libusb_started());
	Stdout out;
	EXPECT_EQ(qv_usb_uninit(), 0);
	EXPECT_EQ(out.text(), "Interface released\n");
	EXPECT_EQ(g_dev_handle, nullptr);
	EXPECT_TRUE(dev->claimed().empty());
	EXPECT_TRUE(libusb_closed());
}

TEST_F(UsbLink, FailedReleaseKeepsTheLinkOpen)
{
	open_module();
	dev->set_release_errno(EPERM);
	{
		Stdout out;
		EXPECT_EQ(qv_usb_uninit(), -1);
		EXPECT_EQ(out.text(), "Cannot release interface\n");
	}
	// A result of -1 does not say whether the link is still open; the handle does. After this
	// failed release it is kept, while after an unplug it is cleared.
	ASSERT_NE(g_dev_handle, nullptr);
	Stdout quiet;
	uint8_t b = 1;
	auto device_read = std::async([&] { return dev->read(&b, 1, 1000); });
	EXPECT_EQ(qv_usb_write(nullptr, &b, 1, 1000), 1);
	EXPECT_EQ(device_read.get(), 1);

	// With the error taken away the same link can be closed normally, so a failed release can be
	// tried again.
	dev->set_release_errno(0);
	EXPECT_EQ(qv_usb_uninit(), 0);
}

TEST_F(UsbLink, UninitWithNothingOpenFails)
{
	// The second round shows that a failed call leaves nothing behind that changes the next one.
	for (int i = 0; i < 2; i++) {
		Stdout out;
		EXPECT_EQ(qv_usb_uninit(), -1);
		EXPECT_EQ(out.text(), "Cannot release interface\n");
	}
	open_module();
	Stdout out;
	EXPECT_EQ(qv_usb_uninit(), 0);
	EXPECT_EQ(qv_usb_uninit(), -1);
	EXPECT_EQ(out.text(), "Interface released\nCannot release interface\n");
}

TEST_F(UsbLink, UninitAfterUnplugClosesSoThatAReconnectStartsClean)
{
	open_module();
	dev->unplug();
	{
		Stdout out;
		EXPECT_EQ(qv_usb_uninit(), -1);
		EXPECT_EQ(out.text(), "Cannot release interface\n");
	}
	EXPECT_EQ(g_dev_handle, nullptr);
	EXPECT_TRUE(libusb_closed());
	{
		Stdout out;
		// The unplugged device object still exists here, but libusb no longer finds it, so the
		// opening fails as it does with no device at all.
		EXPECT_EQ(qv_usb_init(), -1);
		EXPECT_EQ(out.text(), "qv_usb(N): \nerror : open device failed !\n");
	}
	dev.reset();
	open_module();
}

} // namespace
