// Test harness for the serial programs: a pty pair as the serial line, the
// programs run as child processes with their output on a pty, and a private
// mount namespace that gives rs485-test its fixed device and GPIO paths.
#pragma once

#include "temp_dir.h"

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace serial_test {

// Seconds on the monotonic clock.
double now();

// Opens /dev/null on whichever of fds 0-2 is closed, so that no later file
// lands there by accident.
void occupy_std_fds();

using qv::test::TempDir;

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view text);

// A pseudo-terminal pair standing in for a serial line: the device under
// test opens the slave by its path; the test holds the master.
class Line
{
public:
	Line();
	~Line();
	Line(const Line &) = delete;
	Line &operator=(const Line &) = delete;

	const std::string &path() const { return slave_path_; }
	dev_t rdev() const;
	// The slave's settings, read from the master.
	termios settings() const;
	void write(std::string_view bytes);
	// Whatever the far end sent, until n bytes came or timeout_s passed.
	std::string read(size_t n, double timeout_s = 5);
	// Closes the master: the slave's reads and writes fail from then on.
	void hang_up();

private:
	int master_ = -1;
	int slave_ = -1;
	std::string slave_path_;
};

// The board's fixed paths inside a private mount namespace: /dev holds
// null, zero, full, tty, ptmx, pts/ and, given a line, ttyAMA1 (the line's
// slave); /sys/class holds gpio/ with export, unexport and
// gpio42/{direction,value} as plain files.
class Sandbox
{
public:
	explicit Sandbox(const Line *port);
	~Sandbox();
	Sandbox(const Sandbox &) = delete;
	Sandbox &operator=(const Sandbox &) = delete;

	// Why no namespace can be made here; empty when it can.
	static std::string unavailable();

	// Files under gpio/, by relative name ("export", "gpio42/value").
	std::string read(const std::string &name) const;
	// Replaces the file by a directory, which no mode of fopen can open.
	void make_unopenable(const std::string &name) const;
	// Writes to the file then fail as on a full device.
	void make_unwritable(const std::string &name);
	// Names of the gpio/ files closed after writing so far, in order.
	std::vector<std::string> writes();

	// In a child process before exec: enters the namespace. On failure
	// prints the reason on stderr and exits with 77.
	void enter() const;

private:
	TempDir dir_;
	std::string port_;
	std::vector<std::string> unwritable_;
	int inotify_ = -1;
	int root_watch_ = -1;
	std::vector<std::string> writes_;
};

struct Options {
	bool stdin_null = false;      // stdin from /dev/null instead of the terminal
	bool fast_clock = true;       // preload the fast-clock shim
	int clock_div = 10;           // how much faster its waits are
	bool refuse_settings = false; // tcsetattr fails
	const Sandbox *sandbox = nullptr;
};

// One serial program run as a child process: stdout (and stdin, the
// controlling terminal) is a raw pty, stderr a pipe.
class Program
{
public:
	Program(const std::string &name, const std::vector<std::string> &args, Options opts = {});
	~Program();
	Program(const Program &) = delete;
	Program &operator=(const Program &) = delete;

	// The path the program is started under (its argv[0]).
	static std::string path(const std::string &name);

	pid_t pid() const { return pid_; }
	// Reads stdout until done() holds; false at the deadline or when stdout
	// has closed first.
	bool wait_for(const std::function<bool()> &done, double timeout_s);
	// Waits until stdout holds needle (returns false at the deadline).
	bool wait_output(std::string_view needle, double timeout_s = 5);
	// Waits until stdout holds at least n bytes.
	bool wait_output_size(size_t n, double timeout_s = 5);
	// Reads stdout for the given time (less when the program ends first).
	void read_output_for(double seconds);
	const std::string &out() const { return out_; }
	const std::string &err();
	// Waits for the program to end; its exit status, or -1 when it was
	// killed or did not end in time.
	int wait_exit(double timeout_s = 5);
	// Stops the program with SIGTERM; true when the signal ended it.
	bool stop();
	// Whether a process of the program's session (it leads its own) still
	// exists; after stop(), none should.
	bool anything_left_running() const;
	// The waits the program asked the fast clock for, one a line.
	std::string clock_log() const;
	// The program's descriptor for the given line, found in /proc.
	int fd_of(const Line &line) const;

private:
	void pump(double timeout_s);
	bool reap(bool block);

	TempDir dir_;
	pid_t pid_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	bool exited_ = false;
	int status_ = 0;
	std::string out_;
	std::string err_text_;
};

// What every program prints once its port is open and set up.
std::string setup_header(int fd);

} // namespace serial_test
