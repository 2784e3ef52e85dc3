// Every serial program on a line whose far end hangs up: from then on each
// read and write fails at once, and the program must still report that at
// most once a second instead of printing failures as fast as it can loop.
#include "harness.h"
#include "program_checks.h"

#include <gtest/gtest.h>

#include <optional>

using namespace serial_test;

namespace {

struct HangUpCase {
	const char *name;
	const char *program;
	const char *argument; // the mode of rs485-test; the line's path otherwise
	bool sends;
	bool receives;
};

void PrintTo(const HangUpCase &c, std::ostream *os)
{
	*os << c.name;
}

// How long failures are counted, from the first one on.
constexpr double window_s = 2.5;
// One report a second gives 3 in the window; one more for its edges.
constexpr size_t most_reports = 4;

size_t count_of(std::string_view text, std::string_view needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string_view::npos;
	     at = text.find(needle, at + needle.size()))
		++n;
	return n;
}

size_t failure_reports(std::string_view text)
{
	return count_of(text, "send data failed!\n") + count_of(text, "cannot receive data\n");
}

size_t first_failure(const std::string &out)
{
	return std::min(out.find("send data failed!\n"), out.find("cannot receive data\n"));
}

class HangUp : public ::testing::TestWithParam<HangUpCase>
{
};

TEST_P(HangUp, FailuresAreReportedAtMostOnceASecond)
{
	const HangUpCase &c = GetParam();
	const bool rs485 = std::string_view(c.program) == "rs485-test";
	if (rs485 && !Sandbox::unavailable().empty())
		GTEST_SKIP() << Sandbox::unavailable();

	Line line;
	std::optional<Sandbox> sandbox;
	if (rs485)
		sandbox.emplace(&line);
	// Real time: the reports are counted against the clock.
	Program p(c.program, { rs485 ? c.argument : line.path() },
	          { .fast_clock = false, .sandbox = sandbox ? &*sandbox : nullptr });
	ASSERT_TRUE(set_up(p, line));

	// The line works before it goes away.
	if (c.sends) {
		ASSERT_EQ(line.read(10, 10), "hello port");
	}
	if (c.receives) {
		line.write("line up");
		ASSERT_TRUE(p.wait_output("line up", 10)) << p.out();
	}
	ASSERT_EQ(failure_reports(p.out()), 0u) << p.out();

	line.hang_up();
	ASSERT_TRUE(p.wait_for([&] { return first_failure(p.out()) != std::string::npos; }, 10))
	    << p.out();
	const size_t from = first_failure(p.out());
	p.read_output_for(window_s);
	const size_t reports = failure_reports(std::string_view(p.out()).substr(from));
	RecordProperty("failure_reports", static_cast<int>(reports));
	EXPECT_LE(reports, most_reports) << "in " << window_s << " s";

	EXPECT_TRUE(p.stop());
	EXPECT_FALSE(p.anything_left_running());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HangUp,
    ::testing::Values(HangUpCase{ "uart_sendrecv_fast", "uart-sendrecv-fast", nullptr, true, true },
                      HangUpCase{ "uart_sendrecv", "uart-sendrecv", nullptr, true, true },
                      HangUpCase{ "uart_send", "uart-send", nullptr, true, false },
                      HangUpCase{ "uart_recv", "uart-recv", nullptr, false, true },
                      HangUpCase{ "uart_recv_raw", "uart-recv-raw", nullptr, false, true },
                      HangUpCase{ "uart_recv_hex", "uart-recv-hex", nullptr, false, true },
                      HangUpCase{ "rs485_test_send", "rs485-test", "send", true, false },
                      HangUpCase{ "rs485_test_rec", "rs485-test", "rec", false, true }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
