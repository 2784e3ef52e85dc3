// The serial port module and the AT-probe operations, called in-process on a
// pty. The test binary wraps tcsetattr (to see the record the module hands
// over, and to make it fail), fcntl64 (to make it fail) and sleep (to record
// pauses without waiting).
#include "at_probe.h"
#include "harness.h"
#include "uart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace serial_test;

// Exercises opening, configuring, sending and receiving inside the test process, checking return
// values, printed text and the resulting terminal settings. The wrappers below share global
// records and switches with the tests, while capture collects what a call prints. The Port fixture
// clears the records and opens a fresh pty; a test may then put the port in a known state, make
// one call, and compare both the record handed over and the state seen from the line. Because the
// globals outlive a test, tests outside the fixture clear or reset what they use themselves. This
// pointer selects which use of the port the module configures for, and the raw mode tests switch
// it.
const uart_variant *uart0_variant = &uart_variant_tools;

namespace {
// One entry per attempt, refused attempts included.
std::vector<termios> handed_to_tcsetattr;
// While true, attempts are recorded but do not reach the terminal.
bool refuse_tcsetattr = false;
bool refuse_fcntl = false;
// Seconds asked for, in call order; an empty list means that no pause was requested.
std::vector<unsigned> pauses;
} // namespace

extern "C" {
// With the linker's wrap option, calls to tcsetattr land in the __wrap_ function and the __real_
// name reaches the C library. C linkage keeps these names unmangled so that the linker can match
// them.
int __real_tcsetattr(int fd, int action, const termios *t);
int __wrap_tcsetattr(int fd, int action, const termios *t)
{
	// Recorded before the refusal check, so a test can see what was asked for even if the call
	// fails.
	handed_to_tcsetattr.push_back(*t);
	if (refuse_tcsetattr) {
		// EIO is what yields the "Input/output error" text expected by the refusal tests.
		errno = EIO;
		return -1;
	}
	return __real_tcsetattr(fd, action, t);
}

int __real_fcntl64(int fd, int cmd, ...);
// Replaces the 64-bit-offset form of fcntl, the name to which glibc can redirect plain fcntl
// calls.
int __wrap_fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (refuse_fcntl) {
		errno = EINVAL;
		return -1;
	}
	return __real_fcntl64(fd, cmd, arg);
}

unsigned __wrap_sleep(unsigned seconds)
{
	pauses.push_back(seconds);
	// Zero is what sleep returns when the whole time has passed, so callers see an uninterrupted
	// pause.
	return 0;
}
}

namespace {

struct Output {
	std::string out, err;
};

// Runs f with stdout and stderr going to files, and returns what it wrote.
Output capture(const std::function<void()> &f)
{
	// Removed on return, after both files have been read into the result.
	TempDir dir;
	// Text already buffered must go to the real streams first, or it would be flushed into the
	// files and counted as output of f.
	fflush(stdout);
	fflush(stderr);
	// Four descriptors are open while f runs, so a descriptor number predicted outside f would not
	// match what the module gets inside it.
	int saved_out = dup(1), saved_err = dup(2);
	int out = open((dir.file("out")).c_str(), O_WRONLY | O_CREAT, 0644);
	int err = open((dir.file("err")).c_str(), O_WRONLY | O_CREAT, 0644);
	// Redirecting at descriptor level catches stdio output as well as direct writes to 1 and 2.
	dup2(out, 1);
	dup2(err, 2);
	f();
	// Must come before the descriptors are restored; otherwise output still buffered would escape
	// to the real streams.
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	for (int fd : { saved_out, saved_err, out, err })
		close(fd);
	return { read_file(dir.file("out")), read_file(dir.file("err")) };
}

// True when fd is not an open descriptor.
bool is_closed(int fd)
{
	// Checking errno as well tells a closed descriptor from another failure. The check itself uses
	// fcntl, so refuse_fcntl has to be off when it is made.
	return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// The lowest descriptor number that is free now.
int next_free_fd()
{
	// dup picks the lowest free number, and closing the copy frees it again. The answer holds
	// until something else opens a descriptor, so ask right before the call under test.
	int fd = dup(0);
	close(fd);
	return fd;
}

// Each test gets its own pty with the module's descriptor already open, and the text printed by
// the open is kept for the first test.
class Port : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// These globals still hold entries from earlier tests, which handed() would otherwise
		// return.
		handed_to_tcsetattr.clear();
		pauses.clear();
		// A raw mode test may have left the other variant selected.
		uart0_variant = &uart_variant_tools;
		out = capture([&] { fd = UART0_Open(-1, line.path().c_str()); }).out;
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		// Reset here so that a test that ends early cannot make the next one's calls fail.
		refuse_tcsetattr = refuse_fcntl = false;
		if (fd >= 0)
			UART0_Close(fd);
	}
	// Puts the port into a known state before the call under test.
	void prepare(tcflag_t cflag_on, tcflag_t iflag_on, tcflag_t oflag_on = 0)
	{
		// Flags are only switched on; the rest keep the values the port already had.
		termios t;
		tcgetattr(fd, &t);
		t.c_cflag |= cflag_on;
		t.c_iflag |= iflag_on;
		t.c_oflag |= oflag_on;
		// Calling the real function directly keeps this step out of the record, so handed() stays
		// empty until the module acts.
		ASSERT_EQ(__real_tcsetattr(fd, TCSANOW, &t), 0);
		// Read back rather than copied from t, because the pty may not take every flag as given.
		before = line.settings();
	}
	// The record the module last handed to tcsetattr.
	std::optional<termios> handed() const
	{
		// An empty result is meaningful: the refusal tests use it to show that no settings were
		// handed over.
		if (handed_to_tcsetattr.empty())
			return std::nullopt;
		return handed_to_tcsetattr.back();
	}

	Line line;
	int fd = -1;
	std::string out;
	termios before{};
};

// Compares the four flag words, both speeds, VMIN and VTIME; other control characters are ignored.
// cflag_mask leaves out control bits that the pty does not keep.
bool same_settings(const termios &a, const termios &b, tcflag_t cflag_mask = ~tcflag_t(0))
{
	return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
	       (a.c_cflag & cflag_mask) == (b.c_cflag & cflag_mask) &&
	       cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
	       a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// ---- UART0_Open ----

TEST_F(Port, OpenReportsTheDescriptorAndLeavesItBlocking)
{
	EXPECT_EQ(out, "fcntl=0\nisatty success!\nfd->open=" + std::to_string(fd) + "\n");
	// In blocking mode a later read waits for data instead of returning at once with EAGAIN.
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(Open, WorksWithStandardInputFromDevNull)
{
	Line line;
	// Descriptor 0 is swapped for /dev/null during the open and restored before the checks, so a
	// failed check does not leave it changed.
	int saved = dup(0);
	int null = open("/dev/null", O_RDONLY);
	dup2(null, 0);
	int fd = -1;
	Output o = capture([&] { fd = UART0_Open(-1, line.path().c_str()); });
	dup2(saved, 0);
	close(saved);
	close(null);
	EXPECT_GE(fd, 0);
	EXPECT_NE(o.out.find("isatty success!\n"), std::string::npos);
	UART0_Close(fd);
}

TEST(Open, MissingDeviceFails)
{
	// Starts at 0 so that the expected -1 has to come from the call.
	int fd = 0;
	Output o = capture([&] { fd = UART0_Open(-1, "/nonexistent/ttyS9"); });
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(o.err, "Can't Open Serial Port: No such file or directory\n");
	EXPECT_EQ(o.out, "");
}

TEST(Open, FileThatIsNoTerminalIsRefusedAndClosed)
{
	TempDir dir;
	const std::string path = dir.file("plain-file");
	write_file(path, "");
	int free_fd = -1, fd = 0;
	Output o = capture([&] {
		// Predicts the number the open will get, which makes it possible to check afterwards that
		// it was closed even though the call returned just -1.
		free_fd = next_free_fd();
		fd = UART0_Open(-1, path.c_str());
	});
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(o.out, "fcntl=0\n" + path + " is not a terminal device\n");
	EXPECT_TRUE(is_closed(free_fd));
}

TEST(Open, FailingFlagResetIsReportedAndClosed)
{
	Line line;
	int free_fd = -1, fd = 0;
	Output o = capture([&] {
		free_fd = next_free_fd();
		// Switched on for this one call and off again before is_closed, which needs a working
		// fcntl.
		refuse_fcntl = true;
		fd = UART0_Open(-1, line.path().c_str());
		refuse_fcntl = false;
	});
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(o.out, "fcntl failed!\n");
	EXPECT_TRUE(is_closed(free_fd));
}

// ---- UART0_Set: accepted settings ----

struct SetCase {
	const char *name;
	int speed, flow, bits, stop, parity;
	tcflag_t cflag_before, iflag_before; // switched on before the call
	// The speed expected in the record, which need not be the one asked for.
	speed_t want_speed;
	tcflag_t want_csize;
	// Flags the record must have on or off beyond those common to all cases; flags named in
	// neither are compared with the port's earlier value.
	tcflag_t cflag_on, cflag_off, iflag_on, iflag_off;
};

void PrintTo(const SetCase &c, std::ostream *os)
{
	*os << c.name;
}

// WithParamInterface adds the parameter without a second Test base, which TestWithParam would
// bring in beside Port.
class SetAccepts : public Port, public ::testing::WithParamInterface<SetCase>
{
};

TEST_P(SetAccepts, HandsTheRecordToTheDriver)
{
	const SetCase &c = GetParam();
	prepare(c.cflag_before, c.iflag_before);
	line.write("stale\n"); // input that came before the set-up is dropped
	Output o;
	// A value the assertion cannot mistake for success if the call never stores a result.
	int result = -2;
	o = capture([&] { result = UART0_Set(fd, c.speed, c.flow, c.bits, c.stop, c.parity); });
	ASSERT_EQ(result, 0);
	EXPECT_EQ(o.out + o.err, "");
	auto rec = handed();
	ASSERT_TRUE(rec);

	EXPECT_EQ(cfgetispeed(&*rec), c.want_speed);
	EXPECT_EQ(cfgetospeed(&*rec), c.want_speed);
	EXPECT_EQ(rec->c_cflag & CSIZE, c.want_csize);
	// The driver-independent part of every case: receiver on, modem lines ignored, and
	// translation, echo, line editing and signal characters off.
	const tcflag_t cflag_on = c.cflag_on | CLOCAL | CREAD;
	const tcflag_t iflag_off = c.iflag_off | ICRNL | IXON;
	const tcflag_t lflag_off = ICANON | ECHO | ECHOE | ISIG;
	EXPECT_EQ(rec->c_cflag & cflag_on, cflag_on);
	EXPECT_EQ(rec->c_cflag & c.cflag_off, 0u);
	EXPECT_EQ(rec->c_iflag & c.iflag_on, c.iflag_on);
	EXPECT_EQ(rec->c_iflag & iflag_off, 0u);
	EXPECT_EQ(rec->c_oflag & OPOST, 0u);
	EXPECT_EQ(rec->c_lflag & lflag_off, 0u);
	EXPECT_EQ(rec->c_cc[VMIN], 1);
	EXPECT_EQ(rec->c_cc[VTIME], 1);

	// Every flag the call has no business with keeps the port's value.
	const tcflag_t ctouched = cflag_on | c.cflag_off | CSIZE | CBAUD | CBAUDEX;
	EXPECT_EQ(rec->c_cflag & ~ctouched, before.c_cflag & ~ctouched);
	EXPECT_EQ(rec->c_iflag & ~(c.iflag_on | iflag_off),
	          before.c_iflag & ~(c.iflag_on | iflag_off));
	EXPECT_EQ(rec->c_oflag & ~OPOST, before.c_oflag & ~OPOST);
	EXPECT_EQ(rec->c_lflag & ~lflag_off, before.c_lflag & ~lflag_off);

	// The pty takes all of it but data size and parity (always CS8, none).
	EXPECT_TRUE(same_settings(line.settings(), *rec, ~(CSIZE | PARENB)));
	// Starting at -1 makes a failed ioctl show up, since only a real count of zero passes.
	int queued = -1;
	ioctl(fd, FIONREAD, &queued);
	EXPECT_EQ(queued, 0);
}

constexpr tcflag_t no_flags = 0;

// Each row lists the arguments, the flags set beforehand and the expected result. For odd parity,
// 7 and 'O' lead to CS7, PARENB, PARODD and INPCK. Rows often preset the opposite of what they
// expect, such as CSTOPB for one stop bit, so that clearing is seen. An unlisted speed or flow
// value is accepted and leaves that setting as it was.
INSTANTIATE_TEST_SUITE_P(
    UART0_Set, SetAccepts,
    ::testing::Values(
        SetCase{ "Speed115200", 115200, 0, 8, 1, 'N', 0, 0, B115200, CS8, 0, CRTSCTS, 0, INPCK },
        SetCase{ "Speed19200", 19200, 0, 8, 1, 'N', 0, 0, B19200, CS8, 0, 0, 0, 0 },
        SetCase{ "Speed9600", 9600, 0, 8, 1, 'N', 0, 0, B9600, CS8, 0, 0, 0, 0 },
        SetCase{ "Speed4800", 4800, 0, 8, 1, 'N', 0, 0, B4800, CS8, 0, 0, 0, 0 },
        SetCase{ "Speed2400", 2400, 0, 8, 1, 'N', 0, 0, B2400, CS8, 0, 0, 0, 0 },
        SetCase{ "Speed1200", 1200, 0, 8, 1, 'N', 0, 0, B1200, CS8, 0, 0, 0, 0 },
        SetCase{ "Speed300", 300, 0, 8, 1, 'N', 0, 0, B300, CS8, 0, 0, 0, 0 },
        // A pty starts at 38400 baud.
        SetCase{ "Speed57600KeepsThePortSpeed", 57600, 0, 8, 1, 'N', 0, 0, B38400, CS8, 0, 0, 0,
                 0 },
        SetCase{ "NoFlowControlClearsRtsCts", 115200, 0, 8, 1, 'N', CRTSCTS, 0, B115200, CS8, 0,
                 CRTSCTS, 0, 0 },
        SetCase{ "HardwareFlowControl", 115200, 1, 8, 1, 'N', 0, 0, B115200, CS8, CRTSCTS, 0, 0,
                 0 },
        // XON on input is switched off again by raw mode.
        SetCase{ "SoftwareFlowControl", 115200, 2, 8, 1, 'N', 0, 0, B115200, CS8, 0, CRTSCTS,
                 IXOFF | IXANY, IXON },
        SetCase{ "UnknownFlowControlChangesNothing", 115200, 3, 8, 1, 'N', CRTSCTS, IXOFF, B115200,
                 CS8, CRTSCTS, 0, IXOFF, 0 },
        SetCase{ "FiveDataBits", 115200, 0, 5, 1, 'N', 0, 0, B115200, CS5, 0, 0, 0, 0 },
        SetCase{ "SixDataBits", 115200, 0, 6, 1, 'N', 0, 0, B115200, CS6, 0, 0, 0, 0 },
        SetCase{ "SevenDataBits", 115200, 0, 7, 1, 'N', 0, 0, B115200, CS7, 0, 0, 0, 0 },
        SetCase{ "NoParityUpper", 115200, 0, 8, 1, 'N', PARODD, INPCK, B115200, CS8, PARODD, PARENB,
                 0, INPCK },
        SetCase{ "NoParityLower", 115200, 0, 8, 1, 'n', 0, INPCK, B115200, CS8, 0, PARENB, 0,
                 INPCK },
        SetCase{ "OddParityUpper", 115200, 0, 7, 1, 'O', 0, 0, B115200, CS7, PARENB | PARODD, 0,
                 INPCK, 0 },
        SetCase{ "OddParityLower", 115200, 0, 7, 1, 'o', 0, 0, B115200, CS7, PARENB | PARODD, 0,
                 INPCK, 0 },
        SetCase{ "EvenParityUpper", 115200, 0, 7, 1, 'E', PARODD, 0, B115200, CS7, PARENB, PARODD,
                 INPCK, 0 },
        SetCase{ "EvenParityLower", 115200, 0, 7, 1, 'e', PARODD, 0, B115200, CS7, PARENB, PARODD,
                 INPCK, 0 },
        SetCase{ "SpaceParityTwoStopBits", 115200, 0, 7, 2, 'S', 0, INPCK, B115200, CS7, CSTOPB,
                 PARENB, INPCK, 0 },
        SetCase{ "SpaceParityLowerOneStopBit", 115200, 0, 7, 1, 's', CSTOPB, 0, B115200, CS7, 0,
                 PARENB | CSTOPB, 0, 0 },
        SetCase{ "OneStopBit", 115200, 0, 8, 1, 'N', CSTOPB, 0, B115200, CS8, 0, CSTOPB, 0, 0 },
        SetCase{ "TwoStopBits", 115200, 0, 8, 2, 'N', 0, 0, B115200, CS8, CSTOPB, 0, 0, 0 }),
    [](const auto &info) { return std::string(info.param.name); });

// ---- UART0_Set: refused settings ----

struct RefuseCase {
	const char *name;
	int bits, stop, parity;
	// The one line expected on stderr, which also shows which check refused the call.
	const char *message;
};

void PrintTo(const RefuseCase &c, std::ostream *os)
{
	*os << c.name;
}

class SetRefuses : public Port, public ::testing::WithParamInterface<RefuseCase>
{
};

TEST_P(SetRefuses, ReportsAndLeavesThePortAlone)
{
	const RefuseCase &c = GetParam();
	// Two stop bits and input parity checking differ from what a set-up would leave, so a partial
	// change would be noticed.
	prepare(CSTOPB, INPCK);
	line.write("queued\n"); // must survive: the input queue is not flushed
	// The port is still in line mode here, so the input becomes readable once its newline arrives;
	// poll waits for that.
	pollfd ready = { fd, POLLIN, 0 };
	ASSERT_EQ(poll(&ready, 1, 5000), 1); // the line has reached the port
	int result = 0;
	// Speed and flow control are valid and differ from the current ones, so applying them before
	// the refusal would show.
	Output o = capture([&] { result = UART0_Set(fd, 9600, 1, c.bits, c.stop, c.parity); });
	EXPECT_EQ(result, -1);
	EXPECT_EQ(o.err, c.message);
	EXPECT_EQ(o.out, "");
	// No record at all means the arguments were refused before the driver was asked.
	EXPECT_FALSE(handed());
	EXPECT_TRUE(same_settings(line.settings(), before));
	int queued = 0;
	ioctl(fd, FIONREAD, &queued);
	// Six letters and the newline, all still waiting.
	EXPECT_EQ(queued, 7);
}

// Rows with several bad values fix the order of the checks: data size, then parity, then stop
// bits. With 9, 3 and 'x' the data size message wins; with 8, 3 and 'x' the parity message does.
INSTANTIATE_TEST_SUITE_P(
    UART0_Set, SetRefuses,
    ::testing::Values(RefuseCase{ "NineDataBits", 9, 1, 'N', "Unsupported data size\n" },
                      RefuseCase{ "FourDataBits", 4, 1, 'N', "Unsupported data size\n" },
                      RefuseCase{ "DataSizeIsCheckedFirst", 9, 3, 'x', "Unsupported data size\n" },
                      RefuseCase{ "UnknownParity", 8, 1, 'x', "Unsupported parity\n" },
                      RefuseCase{ "MarkParity", 8, 1, 'M', "Unsupported parity\n" },
                      RefuseCase{ "ParityIsCheckedBeforeStopBits", 8, 3, 'x',
                                  "Unsupported parity\n" },
                      RefuseCase{ "ThreeStopBits", 8, 3, 'N', "Unsupported stop bits\n" },
                      RefuseCase{ "NoStopBits", 8, 0, 'E', "Unsupported stop bits\n" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UART0_Set, DescriptorThatIsNoTerminalFails)
{
	// A pipe is a valid descriptor without terminal settings, so the failure is ENOTTY rather than
	// the bad descriptor seen elsewhere.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	int result = 0;
	Output o = capture([&] { result = UART0_Set(p[0], 115200, 0, 8, 1, 'N'); });
	EXPECT_EQ(result, -1);
	EXPECT_EQ(o.err, "SetupSerial 1: Inappropriate ioctl for device\n");
	close(p[0]);
	close(p[1]);
}

TEST_F(Port, DriverRefusingTheSettingsFails)
{
	// Taken here because this test does not call prepare, which normally fills it in.
	before = line.settings();
	refuse_tcsetattr = true;
	int result = 0;
	Output o = capture([&] { result = UART0_Set(fd, 115200, 0, 8, 1, 'N'); });
	EXPECT_EQ(result, -1);
	EXPECT_EQ(o.err, "com set error!\n: Input/output error\n");
	EXPECT_TRUE(same_settings(line.settings(), before));
}

// ---- The two uses of the port ----

struct VariantCase {
	const char *name;
	const uart_variant *variant;
	int flow;
	// Flags that must be on or off afterwards; a preset flag in the "on" group shows that the
	// variant leaves it alone.
	tcflag_t iflag_on, iflag_off, oflag_on, oflag_off;
};

void PrintTo(const VariantCase &c, std::ostream *os)
{
	*os << c.name;
}

class RawMode : public Port, public ::testing::WithParamInterface<VariantCase>
{
};

TEST_P(RawMode, TranslationsSwitchedOff)
{
	const VariantCase &c = GetParam();
	// The port was opened under the tools variant in SetUp; the switch has to come before
	// UART0_Set to take effect on the settings.
	uart0_variant = c.variant;
	// Switches on the translations at issue, so that a flag found off was cleared by the call.
	prepare(0, ICRNL | IXON, OCRNL);
	int result = -2;
	capture([&] { result = UART0_Set(fd, 115200, c.flow, 8, 1, 'N'); });
	ASSERT_EQ(result, 0);
	const termios now = line.settings();
	EXPECT_EQ(now.c_iflag & c.iflag_on, c.iflag_on);
	EXPECT_EQ(now.c_iflag & c.iflag_off, 0u);
	EXPECT_EQ(now.c_oflag & c.oflag_on, c.oflag_on);
	EXPECT_EQ(now.c_oflag & c.oflag_off, 0u);
}

// The tools variant clears ICRNL and IXON but keeps OCRNL; the rs485 variant does the reverse.
// OPOST ends up off in both, and software flow control adds IXOFF and IXANY to either.
INSTANTIATE_TEST_SUITE_P(
    UART0_Set, RawMode,
    ::testing::Values(VariantCase{ "UartToolsClearInputTranslation", &uart_variant_tools, 0, 0,
                                   ICRNL | IXON, OCRNL, OPOST },
                      VariantCase{ "UartToolsSoftwareFlowKeepsXonOff", &uart_variant_tools, 2,
                                   IXOFF | IXANY, ICRNL | IXON, OCRNL, OPOST },
                      VariantCase{ "Rs485ClearsOutputCrTranslation", &uart_variant_rs485, 0,
                                   ICRNL | IXON, 0, 0, OCRNL | OPOST },
                      VariantCase{ "Rs485SoftwareFlowKeepsAllThree", &uart_variant_rs485, 2,
                                   ICRNL | IXON | IXOFF | IXANY, 0, 0, OCRNL | OPOST }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Port, InitAlwaysSets115200EightNoneOne)
{
	// Two stop bits and hardware flow control are preset so that the call has something to undo.
	prepare(CSTOPB | CRTSCTS, 0);
	int result = -2;
	// Each argument after the descriptor differs from the expected result, so none of them can
	// have been used.
	capture([&] { result = UART0_Init(fd, 300, 1, 5, 2, 'E'); });
	ASSERT_EQ(result, 0);
	auto rec = handed();
	ASSERT_TRUE(rec);
	EXPECT_EQ(cfgetospeed(&*rec), speed_t(B115200));
	EXPECT_EQ(rec->c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
	EXPECT_EQ(rec->c_iflag & INPCK, 0u);
}

TEST_F(Port, InitFailsWhenTheSettingsAreRefused)
{
	// Left on at the end of the test; TearDown switches it off.
	refuse_tcsetattr = true;
	int result = 0;
	capture([&] { result = UART0_Init(fd, 115200, 0, 8, 1, 'N'); });
	EXPECT_EQ(result, -1);
}

// ---- UART0_Recv and UART0_Send ----

TEST_F(Port, RecvReturnsOneBurst)
{
	// The raw set-up comes first because "12345" has no newline and a port in line mode would hold
	// it back.
	capture([&] { UART0_Init(fd, 115200, 0, 8, 1, 'N'); });
	line.write("12345");
	char buf[200];
	// The request is for 199 bytes, yet the call returns with five once the burst has ended.
	EXPECT_EQ(UART0_Recv(fd, buf, 199), 5);
	EXPECT_EQ(std::string(buf, 5), "12345");
}

TEST_F(Port, SendPrintsTheTextItSent)
{
	capture([&] { UART0_Init(fd, 115200, 0, 8, 1, 'N'); });
	// The unused part of the array is zero, so the text is terminated right after the ten bytes
	// sent.
	const char payload[20] = "hello port";
	int result = 0;
	Output o = capture([&] { result = UART0_Send(fd, payload, 10); });
	EXPECT_EQ(result, 10);
	EXPECT_EQ(o.out, "send data is hello port\n");
	EXPECT_EQ(line.read(10), "hello port");
	// With length zero the printed text is empty although the buffer still holds "hello port", so
	// printing follows the length and not the terminator.
	o = capture([&] { result = UART0_Send(fd, payload, 0); });
	EXPECT_EQ(result, 0);
	EXPECT_EQ(o.out, "send data is \n");
}

TEST_F(Port, SendOnAHungUpLineFailsSilently)
{
	line.hang_up();
	int result = 0;
	// Failure is reported by the return value alone; any message is left to the caller.
	Output o = capture([&] { result = UART0_Send(fd, "hello port", 10); });
	EXPECT_EQ(result, -1);
	EXPECT_EQ(o.out + o.err, "");
}

// ---- AT probe ----

TEST(AtProbe, OpenInitUartSetsThePortUp)
{
	Line line;
	// These tests do not use the Port fixture, so earlier pauses have to be dropped here.
	pauses.clear();
	int fd = -1;
	Output o = capture([&] { fd = open_init_uart(line.path().c_str()); });
	ASSERT_GE(fd, 0);
	EXPECT_EQ(o.out, "fcntl=0\nisatty success!\nfd->open=" + std::to_string(fd) +
	                     "\nSet Port in open_init_uart Exactly!\n");
	const termios now = line.settings();
	EXPECT_EQ(cfgetospeed(&now), speed_t(B115200));
	// The first attempt succeeded, so there was nothing to wait for.
	EXPECT_TRUE(pauses.empty());
	UART0_Close(fd);
}

TEST(AtProbe, OpenInitUartGivesUpOnAMissingDevice)
{
	pauses.clear();
	int fd = 0;
	Output o = capture([&] { fd = open_init_uart("/nonexistent/ttyS9"); });
	EXPECT_EQ(fd, -1);
	EXPECT_EQ(o.out, "Set Port in open_init_uart Exactly!\n");
	EXPECT_EQ(o.err, "Can't Open Serial Port: No such file or directory\n"
	                 "SetupSerial 1: Bad file descriptor\n");
	// A failed open ends the attempt at once; the retries with pauses apply to refused settings.
	EXPECT_TRUE(pauses.empty());
}

TEST(AtProbe, OpenInitUartTriesThreeTimesASecondApart)
{
	Line line;
	pauses.clear();
	int free_fd = -1, fd = 0;
	Output o = capture([&] {
		free_fd = next_free_fd();
		refuse_tcsetattr = true;
		fd = open_init_uart(line.path().c_str());
		refuse_tcsetattr = false;
	});
	EXPECT_EQ(fd, -1);
	// The open messages are expected once, with the predicted descriptor: the three attempts share
	// one open port.
	const std::string head =
	    "fcntl=0\nisatty success!\nfd->open=" + std::to_string(free_fd) + "\n";
	const std::string line_text = "Set Port in open_init_uart Exactly!\n";
	EXPECT_EQ(o.out, head + line_text + line_text + line_text);
	const std::string refused = "com set error!\n: Input/output error\n";
	EXPECT_EQ(o.err, refused + refused + refused);
	// Pauses fall between the attempts, so three attempts give two.
	EXPECT_EQ(pauses, (std::vector<unsigned>{ 1, 1 }));
	// After giving up, the port is closed as well as reported as -1.
	EXPECT_TRUE(is_closed(free_fd));
}

TEST(AtProbe, AtStartSendsAtAndPrintsTheReply)
{
	Line line;
	int fd = -1;
	capture([&] { fd = open_init_uart(line.path().c_str()); });
	ASSERT_GE(fd, 0);
	// Drops anything recorded during the open, so the list compared below belongs to at_start.
	pauses.clear();
	// The reply is queued beforehand because at_start runs in this same thread and nothing could
	// answer while it waits. Its four bytes give "len = 4".
	line.write("OK\r\n");
	Output o = capture([&] { at_start(fd); });
	EXPECT_EQ(line.read(3), "AT\r");
	EXPECT_EQ(o.out, "send data is AT\r\n send 3 data successful\n"
	                 "receive data is :\n OK\r\n,len = 4 \n");
	EXPECT_EQ(pauses, (std::vector<unsigned>{ 2, 1 }));
	UART0_Close(fd);
}

TEST(AtProbe, ReportsFailuresOnAHungUpLine)
{
	Line line;
	int fd = -1;
	capture([&] { fd = open_init_uart(line.path().c_str()); });
	ASSERT_GE(fd, 0);
	// Hung up after a successful open, so the failures come from the write and the read
	// themselves.
	line.hang_up();
	pauses.clear();
	char buf[1000];
	Output o = capture([&] {
		QVLN8130_write(fd, "AT\r", 3);
		QVLN8130_read(fd, buf);
	});
	EXPECT_EQ(o.out, "send data failed!\ncannot receive data\n");
	// The same pauses as in a successful exchange: a failure does not shorten them.
	EXPECT_EQ(pauses, (std::vector<unsigned>{ 2, 1 }));
	UART0_Close(fd);
}

} // namespace
