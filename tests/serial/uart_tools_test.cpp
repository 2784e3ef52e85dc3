// The six uart-* tools (and, for the command line, rs485-test) as processes
// on a pty line.
#include "harness.h"
#include "program_checks.h"

#include <gtest/gtest.h>

using namespace serial_test;

namespace {

// Starts real tool processes on a pty line and compares what they print, how they exit, how they
// set the line and which pauses they ask for with exact expected text. Parameterised suites run
// one test body over a table of tools, so a new tool or data case means a new table row. A typical
// test creates the line, starts the program on its path, waits for set-up, then writes or reads
// the line and compares the output since set-up. The line is declared before the program, so it
// outlives the process object that uses it.
const char *const uart_tools[] = { "uart-sendrecv-fast", "uart-sendrecv", "uart-send",
	                           "uart-recv",          "uart-recv-raw", "uart-recv-hex" };

// A program name as part of a test name.
std::string identifier(std::string name)
{
	// gtest accepts only letters, digits and underscores in a parameter name, so "uart-recv-hex"
	// becomes "uart_recv_hex".
	for (char &c : name)
		if (c == '-')
			c = '_';
	return name;
}

// Naming callback for suites whose parameter is the bare program name.
std::string tool_name(const ::testing::TestParamInfo<const char *> &info)
{
	return identifier(info.param);
}

// Bytes 1 to 255 in a scrambled order, 250 of them; byte 0xFF ends the first
// 199-byte read.
std::string long_burst()
{
	// The length of 250 exceeds one 199-byte read, so a tool needs two reads: 199 bytes, then 51.
	std::string b;
	// 37 and 255 share no factor, so the 250 values differ: i = 0 gives 1, i = 1 gives 38, i = 7
	// gives 1 + 259 % 255 = 5. None is zero, which would cut the printed text short.
	for (int i = 0; i < 250; ++i)
		b += static_cast<char>(1 + (i * 37) % 255);
	// Index 198 is the last byte of the first read; the formula would have put 187 there.
	b[198] = '\xff';
	return b;
}

// Keeps the bytes before the first zero, as C string printing does. Without a zero, find returns
// npos and substr keeps everything.
std::string text_of(std::string_view bytes)
{
	return std::string(bytes.substr(0, bytes.find('\0')));
}

// The text stops at a zero byte but the length counts the whole read: the six odd_bytes show four
// characters and "len = 6".
std::string received(std::string_view bytes)
{
	return "receive data is:\r\n " + text_of(bytes) +
	       "\nlen = " + std::to_string(bytes.size()) + "\n\n";
}

// The expected output carries the text twice, once under each heading, and the hex items follow
// the second copy.
std::string received_hex(std::string_view bytes)
{
	std::string hex;
	// Taking each byte as unsigned keeps 0xFF from being sign-extended to 0xffffffff by the %x
	// conversion.
	for (unsigned char c : bytes) {
		// The longest item, "0xff ", needs six bytes with its terminator. Small values are not
		// padded, so a newline gives "0xa ".
		char item[8];
		snprintf(item, sizeof item, "0x%x ", c);
		hex += item;
	}
	return "receive data is:\r\n " + text_of(bytes) + "\nreceive data hex is:\r\n " +
	       text_of(bytes) + "\n" + hex + "len = " + std::to_string(bytes.size()) + "\n\n";
}

// ---- Command line ----

struct UsageCase {
	const char *program;
	// What follows the program path in the usage line, trailing blanks and newline included.
	const char *usage_tail;
};

class CommandLine : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P(CommandLine, WrongArgumentCountPrintsUsageAndFails)
{
	Line line;
	// No argument and two arguments lie on either side of the single one accepted. The second list
	// names a real port, so a program that opened it before counting would be caught by the check
	// after the loop.
	for (const std::vector<std::string> &args :
	     { std::vector<std::string>{}, std::vector<std::string>{ line.path(), "rec" } }) {
		Program p(GetParam().program, args, { .fast_clock = false });
		// An exit status of -1 is cut to eight bits and seen by the parent as 255.
		EXPECT_EQ(p.wait_exit(), 255);
		EXPECT_EQ(p.out(),
		          "Usage: " + Program::path(GetParam().program) + GetParam().usage_tail);
		EXPECT_EQ(p.err(), "");
	}
	EXPECT_FALSE(is_set_up(line));
}

// --help and -h, the one argument, print the usage line with what the
// program does and the help option on stdout, and touch no port.
TEST_P(CommandLine, HelpOptionPrintsUsageAndSucceeds)
{
	const std::string usage = "Usage: " + Program::path(GetParam().program) + GetParam().usage_tail;
	const std::string help_option = "\n  -h, --help  show this help and exit\n";
	for (const char *option : { "--help", "-h" }) {
		SCOPED_TRACE(option);
		Program p(GetParam().program, { option }, { .fast_clock = false });
		EXPECT_EQ(p.wait_exit(), 0);
		EXPECT_EQ(p.out().substr(0, usage.size()), usage);
		// Strictly longer than the two known parts together, so some description has to stand
		// between them.
		EXPECT_GT(p.out().size(), usage.size() + help_option.size());
		EXPECT_TRUE(p.out().ends_with(help_option)) << p.out();
		// The option sits where the port path would, so this text would show that it had been
		// taken for a port.
		EXPECT_EQ(p.out().find("Set Port"), std::string::npos);
		EXPECT_EQ(p.err(), "");
	}
}

// rs485-test appears in this suite alone; the tests below run the uart tools, which take a port
// path.
INSTANTIATE_TEST_SUITE_P(Programs, CommandLine,
                         ::testing::Values(UsageCase{ "rs485-test", " send/rec \n" },
                                           UsageCase{ "uart-sendrecv-fast", " /dev/ttyAMA2  \n" },
                                           UsageCase{ "uart-sendrecv", " /dev/ttyAMA2  \n" },
                                           UsageCase{ "uart-send", " /dev/ttyAMA2  \n" },
                                           UsageCase{ "uart-recv", " /dev/ttyAMA2  \n" },
                                           UsageCase{ "uart-recv-raw", " /dev/ttyAMA2  \n" },
                                           UsageCase{ "uart-recv-hex", " /dev/ttyAMA2  \n" }),
                         [](const auto &info) { return identifier(info.param.program); });

// ---- Set-up ----

class EachTool : public ::testing::TestWithParam<const char *>
{
};

// Reads the settings back from the line while the tool is still running, then stops it.
TEST_P(EachTool, SetsTheLineTo115200EightNoneOneRaw)
{
	Line line;
	Program p(GetParam(), { line.path() });
	ASSERT_TRUE(set_up(p, line));
	const termios t = line.settings();
	EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
	EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
	// One comparison covers flags that must be on and flags that must be off: any parity, second
	// stop bit or hardware flow control bit left on makes the masked value differ.
	EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
	          tcflag_t(CS8 | CREAD | CLOCAL));
	EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
	EXPECT_EQ(t.c_oflag & OPOST, 0u);
	EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
	// With VMIN 1 and VTIME 1 a read waits for the first byte and then ends after a gap of a tenth
	// of a second, which is what groups a burst into one read.
	EXPECT_EQ(t.c_cc[VMIN], 1);
	EXPECT_EQ(t.c_cc[VTIME], 1);
	EXPECT_TRUE(p.stop());
}

TEST_P(EachTool, MissingOrNonTerminalPortEndsWithStatus1)
{
	{
		Program p(GetParam(), { "/nonexistent/ttyAMA2" });
		EXPECT_EQ(p.wait_exit(), 1);
		EXPECT_EQ(p.out(), "Set Port Exactly!\n");
		// The second message follows from the first: the descriptor handed on to the set-up is not
		// a valid one.
		EXPECT_EQ(p.err(), "Can't Open Serial Port: No such file or directory\n"
		                   "SetupSerial 1: Bad file descriptor\n");
		EXPECT_EQ(p.clock_log(), ""); // no retry pauses
	}
	{
		// A plain file opens and passes the fcntl step, so it gets one step further than the
		// missing path before the terminal check refuses it.
		TempDir dir;
		const std::string file = dir.file("plain-file");
		write_file(file, "");
		Program p(GetParam(), { file });
		EXPECT_EQ(p.wait_exit(), 1);
		EXPECT_EQ(p.out(),
		          "fcntl=0\n" + file + " is not a terminal device\nSet Port Exactly!\n");
		EXPECT_EQ(p.err(), "SetupSerial 1: Bad file descriptor\n");
	}
}

INSTANTIATE_TEST_SUITE_P(Tools, EachTool, ::testing::ValuesIn(uart_tools), tool_name);

TEST(SetUp, RefusedSettingsAreTriedThreeTimesASecondApart)
{
	Line line;
	Program p("uart-recv", { line.path() }, { .refuse_settings = true });
	EXPECT_EQ(p.wait_exit(), 1);
	const std::string done = "Set Port Exactly!\n";
	// The header is taken from the actual output, so this comparison pins down just the text that
	// comes after it.
	EXPECT_EQ(p.out(), printed_setup_header(p.out()) + done + done);
	const std::string refused = "com set error!\n: Input/output error\n";
	EXPECT_EQ(p.err(), refused + refused + refused);
	// Three refusals but two pauses: the last attempt is not followed by a sleep.
	EXPECT_EQ(p.clock_log(), "sleep 1\nsleep 1\n");
}

// A terminal check made on descriptor 0 instead of the port would fail here, since /dev/null is no
// terminal.
TEST(SetUp, StandardInputFromDevNullIsNoObstacle)
{
	Line line;
	Program p("uart-recv", { line.path() }, { .stdin_null = true });
	ASSERT_TRUE(set_up(p, line));
	line.write("ping");
	EXPECT_EQ(output_after_setup(p, received("ping")), received("ping"));
}

// ---- What the tools print for what arrives ----

struct Exchange {
	std::string burst;  // written to the line
	std::string output; // printed in reply, after earlier exchanges' output
};

struct DataCase {
	const char *name;
	const char *tool;
	// True for tools that transmit first; their greeting is read off the line before the bursts
	// start.
	bool sends;
	std::vector<Exchange> exchanges;
};

void PrintTo(const DataCase &c, std::ostream *os)
{
	*os << c.name;
}

class Receiving : public ::testing::TestWithParam<DataCase>
{
};

TEST_P(Receiving, PrintsWhatArrives)
{
	const DataCase &c = GetParam();
	Line line;
	Program p(c.tool, { line.path() });
	ASSERT_TRUE(set_up(p, line));
	if (c.sends) {
		EXPECT_EQ(line.read(10), "hello port");
	}
	// Output is compared as a whole since set-up, so the expected text grows with each exchange.
	std::string want;
	for (const Exchange &e : c.exchanges) {
		line.write(e.burst);
		want += e.output;
		// Waiting for the reply before the next write keeps two bursts from merging into one read,
		// and a mismatch ends the test rather than sending more.
		ASSERT_EQ(output_after_setup(p, want), want);
	}
	EXPECT_TRUE(p.stop());
}

// The explicit length is needed because a plain literal would end at the embedded zero.
const std::string odd_bytes("\xffok\n\0z", 6); // text ends at the zero byte

// The long burst shows up as two reports, of 199 and 51 bytes, except in the raw tool, which
// prints no framing. The sending tools print their sent line before each receive, so one more
// follows the last report.
INSTANTIATE_TEST_SUITE_P(
    Tools, Receiving,
    ::testing::Values(
        DataCase{ "RecvZeroAndFF",
                  "uart-recv",
                  false,
                  { { odd_bytes, "receive data is:\r\n \xffok\n\nlen = 6\n\n" } } },
        DataCase{ "RecvLongBurst",
                  "uart-recv",
                  false,
                  { { long_burst(), received(long_burst().substr(0, 199)) +
                                        received(long_burst().substr(199)) } } },
        DataCase{ "RawZeroAndFFThenMore",
                  "uart-recv-raw",
                  false,
                  { { odd_bytes, "\xffok\n" }, { "more", "more" } } },
        DataCase{ "RawLongBurst", "uart-recv-raw", false, { { long_burst(), long_burst() } } },
        DataCase{
            "HexZeroAndFF",
            "uart-recv-hex",
            false,
            { { odd_bytes, "receive data is:\r\n \xffok\n\nreceive data hex is:\r\n \xffok\n\n"
                           "0xff 0x6f 0x6b 0xa 0x0 0x7a len = 6\n\n" } } },
        DataCase{ "HexLongBurst",
                  "uart-recv-hex",
                  false,
                  { { long_burst(), received_hex(long_burst().substr(0, 199)) +
                                        received_hex(long_burst().substr(199)) } } },
        DataCase{ "SendRecvZeroAndFF",
                  "uart-sendrecv",
                  true,
                  { { odd_bytes,
                      sent_line + "receive data is:\r\n \xffok\n\nlen = 6\n\n" + sent_line } } },
        DataCase{ "SendRecvLongBurst",
                  "uart-sendrecv",
                  true,
                  { { long_burst(), sent_line + received(long_burst().substr(0, 199)) + sent_line +
                                        received(long_burst().substr(199)) + sent_line } } },
        DataCase{ "FastZeroAndFF",
                  "uart-sendrecv-fast",
                  true,
                  { { odd_bytes,
                      sent_line + "receive data is:\r\n \xffok\n\nlen = 6\n\n" + sent_line } } },
        DataCase{ "FastLongBurst",
                  "uart-sendrecv-fast",
                  true,
                  { { long_burst(), sent_line + received(long_burst().substr(0, 199)) + sent_line +
                                        received(long_burst().substr(199)) + sent_line } } }),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Sending ----

TEST(Sending, SendSendsHelloPortOnceASecond)
{
	Line line;
	Program p("uart-send", { line.path() });
	ASSERT_TRUE(set_up(p, line));
	EXPECT_EQ(line.read(20), "hello porthello port");
	EXPECT_EQ(output_after_setup(p, sent_line + sent_line), sent_line + sent_line);
	EXPECT_TRUE(p.stop());
	// Only pauses: it never waits for input.
	const std::string log = p.clock_log();
	// Each entry is eight characters, so 16 cover the first two pauses; more may have been logged
	// before the tool was stopped.
	EXPECT_EQ(log.substr(0, 16), "sleep 1\nsleep 1\n");
	EXPECT_EQ(log.find("select"), std::string::npos);
}

TEST(Sending, HungUpLineMakesSendAndReceiveFail)
{
	Line line;
	Program p("uart-sendrecv", { line.path() });
	ASSERT_TRUE(set_up(p, line));
	// Taking the first greeting before hanging up makes the first send succeed, so the failures
	// begin with the receive that follows it.
	EXPECT_EQ(line.read(10), "hello port");
	line.hang_up();
	const std::string want = sent_line + "cannot receive data\n\nsend data failed!\n"
	                                     "cannot receive data\n\n";
	EXPECT_EQ(output_after_setup(p, want), want);
}

// ---- Receive time-out ----

struct TimeoutCase {
	const char *tool;
	std::string output; // after set-up, with nothing arriving
	// Compared as a prefix of the log, since the tool may go on to another round before it is
	// stopped.
	std::string waits;  // the first waits asked for, up to the last output's
};

void PrintTo(const TimeoutCase &c, std::ostream *os)
{
	*os << c.tool;
}

class Timeout : public ::testing::TestWithParam<TimeoutCase>
{
};

TEST_P(Timeout, NothingArrivingIsReportedAfterTenSeconds)
{
	const TimeoutCase &c = GetParam();
	Line line;
	Program p(c.tool, { line.path() }, { .clock_div = 100 });
	ASSERT_TRUE(set_up(p, line));
	// The ten seconds are proved by the logged select argument, not by the time this takes.
	EXPECT_EQ(output_after_setup(p, c.output), c.output);
	EXPECT_TRUE(p.stop());
	EXPECT_EQ(p.clock_log().substr(0, c.waits.size()), c.waits);
}

// Two messages run together: the time-out notice has no newline of its own.
const std::string timed_out = "Sorry,I am wrong in UART0_Recv!cannot receive data\n\n";

INSTANTIATE_TEST_SUITE_P(
    Tools, Timeout,
    ::testing::Values(
        // One send per time-out, not one per 200 us.
        TimeoutCase{ "uart-sendrecv-fast", sent_line + timed_out + sent_line + timed_out,
                     "usleep 100\nselect 10.000000\nusleep 100\nusleep 100\nselect 10.000000\n" },
        TimeoutCase{ "uart-sendrecv", sent_line + timed_out + sent_line,
                     "sleep 1\nselect 10.000000\nsleep 1\n" },
        TimeoutCase{ "uart-recv-raw", timed_out + timed_out,
                     "select 10.000000\nsleep 1\nselect 10.000000\n" }),
    [](const auto &info) { return identifier(info.param.tool); });

TEST(Timeout, RealTimeTenSeconds)
{
	Line line;
	Program p("uart-recv-hex", { line.path() }, { .fast_clock = false });
	ASSERT_TRUE(set_up(p, line));
	const double start = now();
	// The limit of 14 lies above the 12.0 checked below, so a somewhat late message still fails
	// with its measured time.
	ASSERT_TRUE(p.wait_output("Sorry,I am wrong in UART0_Recv!", 14));
	const double waited = now() - start;
	// The clock starts after set-up was noticed, when the tool may already be waiting, hence the
	// 0.2 second allowance below ten.
	EXPECT_GE(waited, 9.8);
	EXPECT_LE(waited, 12.0);
	EXPECT_EQ(output_after_setup(p, timed_out), timed_out);
}

} // namespace
