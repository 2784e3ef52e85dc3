// Checks shared by the process tests of the serial programs.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace serial_test {

// What the sending programs print for one good send.
inline const std::string sent_line = "send data is hello port\n 0 time send 10 data successful\n";

// Waits until the program has set up its port and checks what it printed
// so far; the descriptor it names must be its descriptor for line.
inline ::testing::AssertionResult set_up(Program &p, const Line &line, double timeout_s = 10)
{
	if (!p.wait_output("Set Port Exactly!\n", timeout_s))
		return ::testing::AssertionFailure()
		       << "no set-up; stdout: " << ::testing::PrintToString(p.out())
		       << " stderr: " << ::testing::PrintToString(p.err());
	const std::string want = setup_header(p.fd_of(line));
	if (p.out().compare(0, want.size(), want) != 0)
		return ::testing::AssertionFailure()
		       << "stdout starts " << ::testing::PrintToString(p.out()) << ", expected "
		       << ::testing::PrintToString(want);
	return ::testing::AssertionSuccess();
}

// The output after the set-up header, once it is at least want long; cut
// to want's length so that later passes do not matter.
inline std::string output_after_setup(Program &p, std::string_view want, double timeout_s = 10)
{
	const size_t start = p.out().find("Set Port Exactly!\n") + 18;
	p.wait_output_size(start + want.size(), timeout_s);
	return p.out().substr(start, want.size());
}

// setup_header with the descriptor the program printed (for programs that
// have already ended).
inline std::string printed_setup_header(const std::string &out)
{
	const size_t at = out.find("fd->open=");
	return setup_header(at == std::string::npos ? -1 : std::stoi(out.substr(at + 9)));
}

// Whether the line was set to 115200 baud raw mode.
inline bool is_set_up(const Line &line)
{
	const termios t = line.settings();
	return cfgetospeed(&t) == B115200 && !(t.c_lflag & ICANON);
}

} // namespace serial_test
