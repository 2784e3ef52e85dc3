// Pieces shared by all serial test programs: the command line's usage and
// help, port set-up with bounded retries, the send step with its test text,
// and the pace of failure reports.
#pragma once

// The 10-character test text, sent without its terminator.
constexpr int test_text_len = 10;

// Sets the port up at 115200 8N1 and prints done_line after every attempt.
// An unopened port (fd -1) gets one attempt; an open port that refuses the
// settings gets up to three, one second apart. Returns 0 or -1.
int setup_port(int fd, const char *done_line);

// Sends the test text once and reports the result. Flushes stdout.
void send_step(int fd);

// Prints text, a failure report, at least a second after the previous one
// (waiting for the rest of that second first). A line whose far end has hung
// up, a closed pty or a device that went away, fails every read and write at
// once; this keeps a program's loop from reporting that as fast as it can
// turn. A working line is never held up: there a failure (a receive time-out)
// comes at most every ten seconds.
void report_failure(const char *text);

// "Usage: PROGRAM ARGUMENTS", the line printed on a wrong argument count.
void print_usage(const char *program, const char *arguments);

// Whether the one argument is --help or -h (an addition to the programs'
// original command line, which took only the port or the mode).
bool asks_for_help(int argc, char **argv);

// The usage line, then description (whole lines, ending with the list of
// arguments or a blank line) and the help option.
void print_help(const char *program, const char *arguments, const char *description);
