// rs485-test as a process in a private mount namespace: /dev/ttyAMA1 is a
// pty line and /sys/class/gpio a directory of plain files.
#include "harness.h"
#include "program_checks.h"

#include <gtest/gtest.h>

using namespace serial_test;

namespace {

using Writes = std::vector<std::string>;

// The files a complete GPIO run writes, in order. Comparing this list with sb.writes() catches a
// missing write as well as a changed order; a fault case expects just the leading part.
const Writes all_gpio_writes = { "export", "gpio42/direction", "gpio42/value", "unexport" };

// Fixture for runs in the sandbox. The line is a member, so it outlives the Sandbox and Program
// that test bodies create around it; within a body the Sandbox comes first so that the Program,
// which points to it, is destroyed before it.
class Rs485 : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const std::string why = Sandbox::unavailable();
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	void check_line_setup() const
	{
		// Raw, but CR translation and XON/XOFF on input stay as the pty had them.
		const termios t = line.settings();
		EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
		EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD | CLOCAL),
		          tcflag_t(CS8 | CREAD | CLOCAL));
		EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), tcflag_t(ICRNL | IXON));
		EXPECT_EQ(t.c_oflag & (OPOST | OCRNL), 0u);
		EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
		EXPECT_EQ(t.c_cc[VMIN], 1);
		EXPECT_EQ(t.c_cc[VTIME], 1);
	}

	Line line;
};

TEST_F(Rs485, SendModeDrivesTheLineHighAndSendsEveryTwoSeconds)
{
	Sandbox sb(&line);
	Program p("rs485-test", { "send" }, { .sandbox = &sb });
	ASSERT_TRUE(set_up(p, line));
	check_line_setup();
	EXPECT_EQ(line.read(20), "hello porthello port");
	const std::string want =
	    "gpio_test_out: gpio5_2 = 1\nSet GPIO5_2 1 OK !!!!\n" + sent_line + sent_line;
	EXPECT_EQ(output_after_setup(p, want), want);
	EXPECT_TRUE(p.stop());
	EXPECT_EQ(sb.writes(), all_gpio_writes);
	EXPECT_EQ(sb.read("export"), "42");
	EXPECT_EQ(sb.read("gpio42/direction"), "out");
	EXPECT_EQ(sb.read("gpio42/value"), "1");
	EXPECT_EQ(sb.read("unexport"), "42");
	// The pauses before the second send; the one after it may not have
	// begun when the program was stopped.
	EXPECT_EQ(p.clock_log().substr(0, 16), "sleep 2\nsleep 2\n");
}

TEST_F(Rs485, ReceiveModeDrivesTheLineLowAndPrintsWhatArrives)
{
	Sandbox sb(&line);
	Program p("rs485-test", { "rec" }, { .sandbox = &sb });
	ASSERT_TRUE(set_up(p, line));
	check_line_setup();

	std::string want = "gpio_test_out: gpio5_2 = 0\nSet GPIO5_2 0 OK !!!!\n";
	// The length is given because the text holds a zero byte: \xff, o, k, newline, zero and z make
	// 6. The program counts all six but prints up to the zero, so z is missing from the expected
	// output.
	line.write(std::string("\xffok\n\0z", 6));
	want += "main len = 6 \r\n\xffok\n\r\n";
	ASSERT_EQ(output_after_setup(p, want), want);

	// Letters only: input keeps its CR and XON/XOFF handling here.
	std::string burst;
	// i % 58 runs from 0 to 57, giving bytes 65 ('A') to 122 ('z'), none of them a control
	// character that the line would act on.
	for (int i = 0; i < 250; ++i)
		burst += static_cast<char>('A' + i % 58);
	line.write(burst);
	// A read takes at most 199 bytes, so the burst of 250 is reported as 199 and then 51. want
	// keeps growing because output_after_setup covers everything printed since set-up.
	want += "main len = 199 \r\n" + burst.substr(0, 199) + "\r\n";
	want += "main len = 51 \r\n" + burst.substr(199) + "\r\n";
	ASSERT_EQ(output_after_setup(p, want), want);

	want += "Sorry,I am wrong in UART1_Recv!cannot receive data\n\n";
	EXPECT_EQ(output_after_setup(p, want), want);
	EXPECT_TRUE(p.stop());
	EXPECT_EQ(sb.writes(), all_gpio_writes);
	EXPECT_EQ(sb.read("gpio42/value"), "0");
	// The prefix is 8 + 17 + 8 + 2 = 35 characters: the pause of 2, one wait for input, the pause
	// of 1, and the start of the next wait.
	EXPECT_EQ(p.clock_log().substr(0, 35), "sleep 2\nselect 10.000000\nsleep 1\nse");
}

TEST_F(Rs485, HungUpLineMakesSendsFail)
{
	Sandbox sb(&line);
	Program p("rs485-test", { "send" }, { .sandbox = &sb });
	ASSERT_TRUE(set_up(p, line));
	// Reading the first payload before hanging up guarantees that one send succeeded. The two
	// failures after it show that a failed send does not end the loop.
	EXPECT_EQ(line.read(10), "hello port");
	line.hang_up();
	const std::string want = "gpio_test_out: gpio5_2 = 1\nSet GPIO5_2 1 OK !!!!\n" + sent_line +
	                         "send data failed!\nsend data failed!\n";
	EXPECT_EQ(output_after_setup(p, want), want);
}

class Rs485Mode : public Rs485, public ::testing::WithParamInterface<const char *>
{
};

// Mode words are matched exactly, case included, and the port is set up before the word matters:
// an unknown word ends with status 0, a configured line and no GPIO access.
TEST_P(Rs485Mode, OtherWordSetsUpThePortAndEndsWithoutGpio)
{
	Sandbox sb(&line);
	Program p("rs485-test", { GetParam() }, { .sandbox = &sb });
	EXPECT_EQ(p.wait_exit(), 0);
	EXPECT_EQ(p.out(), printed_setup_header(p.out()));
	EXPECT_EQ(p.err(), "");
	EXPECT_TRUE(is_set_up(line));
	EXPECT_EQ(sb.writes(), Writes{});
	for (const char *file : { "export", "unexport", "gpio42/direction", "gpio42/value" })
		EXPECT_EQ(sb.read(file), "") << file;
}

INSTANTIATE_TEST_SUITE_P(Modes, Rs485Mode, ::testing::Values("SEND", "Rec", "receive"),
                         [](const auto &info) { return std::string(info.param); });

struct GpioFault {
	const char *name;
	const char *mode;
	const char *file;
	bool unopenable; // else it cannot be written
	std::string output;
	Writes writes;
};

void PrintTo(const GpioFault &c, std::ostream *os)
{
	*os << c.name;
}

class Rs485Gpio : public Rs485, public ::testing::WithParamInterface<GpioFault>
{
};

TEST_P(Rs485Gpio, FaultIsReportedAndTheLoopStillStarts)
{
	const GpioFault &c = GetParam();
	Sandbox sb(&line);
	if (c.unopenable)
		sb.make_unopenable(c.file);
	else
		sb.make_unwritable(c.file);
	Program p("rs485-test", { c.mode }, { .sandbox = &sb });
	ASSERT_TRUE(set_up(p, line));
	std::string want = c.output;
	if (std::string(c.mode) == "send") {
		EXPECT_EQ(line.read(10), "hello port");
		want += sent_line;
	} else {
		line.write("x");
		want += "main len = 1 \r\nx\r\n";
	}
	EXPECT_EQ(output_after_setup(p, want), want);
	EXPECT_TRUE(p.stop());
	EXPECT_EQ(sb.writes(), c.writes);
}

// The output shows how far the pin set-up got. With the direction file unopenable the
// gpio_test_out line is missing; with the value file unwritable it is printed and the failure
// follows. In none of the cases is unexport written after the fault.
INSTANTIATE_TEST_SUITE_P(
    Faults, Rs485Gpio,
    ::testing::Values(
        GpioFault{ "UnopenableDirectionFile",
                   "send",
                   "gpio42/direction",
                   true,
                   "Cannot open /sys/class/gpio/gpio42/direction.\nSet GPIO5_2 1 failed !!!!\n",
                   { "export" } },
        GpioFault{ "UnopenableExportFile",
                   "rec",
                   "export",
                   true,
                   "Cannot open /sys/class/gpio/export.\nSet GPIO5_2 0 failed !!!!\n",
                   {} },
        GpioFault{ "UnwritableValueFile",
                   "rec",
                   "gpio42/value",
                   false,
                   "gpio_test_out: gpio5_2 = 0\nCannot write /sys/class/gpio/gpio42/value.\n"
                   "Set GPIO5_2 0 failed !!!!\n",
                   { "export", "gpio42/direction" } }),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rs485, MissingPortEndsWithStatus1)
{
	// Without a line the device does not exist, so opening fails; the settings are then tried on
	// the bad descriptor, which gives the second message.
	Sandbox sb(nullptr);
	Program p("rs485-test", { "send" }, { .sandbox = &sb });
	EXPECT_EQ(p.wait_exit(), 1);
	EXPECT_EQ(p.out(), "Set Port Exactly!\n");
	EXPECT_EQ(p.err(), "Can't Open Serial Port: No such file or directory\n"
	                   "SetupSerial 1: Bad file descriptor\n");
	EXPECT_EQ(sb.writes(), Writes{});
}

TEST_F(Rs485, RefusedSettingsEndWithStatus1)
{
	Sandbox sb(&line);
	Program p("rs485-test", { "rec" }, { .refuse_settings = true, .sandbox = &sb });
	EXPECT_EQ(p.wait_exit(), 1);
	const std::string done = "Set Port Exactly!\n";
	EXPECT_EQ(p.out(), printed_setup_header(p.out()) + done + done);
	// Three attempts have two pauses between them and none after the last.
	EXPECT_EQ(p.clock_log(), "sleep 1\nsleep 1\n");
	EXPECT_EQ(sb.writes(), Writes{});
}

} // namespace
