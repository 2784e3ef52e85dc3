/*
 * Runs serial programs as child processes against a pseudo-terminal line and collects what they
 * print. Line holds both ends of that pty. Sandbox prepares a directory tree in the parent, which
 * enter() mounts over the real paths in the child between fork and exec, so its files must be set
 * up before a Program is constructed with it. Program reads stdout and stderr in pump(), which the
 * waiting methods call in short slices. Output therefore grows only while a test calls one of
 * them. System call failures checked in the parent mostly end as exceptions carrying errno.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace serial_test {

namespace {

// Takes the reason from errno, so it must be called before anything else can overwrite it.
[[noreturn]] void fail(const std::string &what)
{
	throw std::runtime_error(what + ": " + strerror(errno));
}

void set_nonblock(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void set_cloexec(int fd)
{
	fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The emulator that runs the programs when they are built for another
// architecture, as a list of words ("" natively).
std::vector<std::string> emulator()
{
	std::vector<std::string> words;
	std::string all = SERIAL_EMULATOR;
	size_t pos = 0;
	// Runs of spaces give no empty words: for "a  b" the second search ends at pos itself, nothing
	// is pushed, and the words are "a" and "b".
	while (pos < all.size()) {
		size_t end = all.find(' ', pos);
		if (end == std::string::npos)
			end = all.size();
		if (end > pos)
			words.push_back(all.substr(pos, end - pos));
		pos = end + 1;
	}
	return words;
}

void touch(const std::string &path)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		fail("create " + path);
	close(fd);
}

} // namespace

double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void occupy_std_fds()
{
	// Ascending order matters: open returns the lowest free number, so each gap is filled before
	// the next descriptor is checked.
	for (int fd = 0; fd <= 2; ++fd)
		if (fcntl(fd, F_GETFD) == -1)
			open("/dev/null", O_RDWR); // takes the lowest free number: fd
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	ssize_t n;
	while ((n = ::read(fd, buf, sizeof buf)) > 0)
		text.append(buf, n);
	close(fd);
	return text;
}

void write_file(const std::string &path, std::string_view text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		fail("write " + path);
	close(fd);
}

// ---- Line ----

Line::Line()
{
	occupy_std_fds();
	if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
		fail("openpty");
	// The slave stays open here for the object's whole life. Without it, reading the master would
	// fail with EIO whenever no program had the line open.
	set_cloexec(master_);
	set_cloexec(slave_);
	char name[128];
	if (ptsname_r(master_, name, sizeof name) != 0)
		fail("ptsname_r");
	slave_path_ = name;
}

Line::~Line()
{
	if (master_ >= 0)
		close(master_);
	close(slave_);
}

// The device number identifies the line under whatever path it is opened, including a bind mount,
// which is what fd_of() relies on.
dev_t Line::rdev() const
{
	struct stat st;
	fstat(slave_, &st);
	return st.st_rdev;
}

termios Line::settings() const
{
	termios t{};
	if (tcgetattr(master_, &t) != 0)
		fail("tcgetattr on the line");
	return t;
}

void Line::write(std::string_view bytes)
{
	while (!bytes.empty()) {
		ssize_t n = ::write(master_, bytes.data(), bytes.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			fail("write to the line");
		}
		bytes.remove_prefix(n);
	}
}

std::string Line::read(size_t n, double timeout_s)
{
	std::string got;
	const double deadline = now() + timeout_s;
	while (got.size() < n) {
		double left = deadline - now();
		if (left <= 0)
			break;
		pollfd p = { master_, POLLIN, 0 };
		// The added millisecond rounds up: with 0.4 ms left the cast gives 0, and poll would
		// return at once and spin until the deadline.
		if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
			continue;
		char buf[512];
		// Never takes more than is still wanted, so surplus bytes stay in the pty for the next
		// call.
		ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
		if (r <= 0)
			break;
		got.append(buf, r);
	}
	return got;
}

void Line::hang_up()
{
	close(master_);
	// Tells the destructor that the master is already closed; its number may belong to another
	// file by then.
	master_ = -1;
}

// ---- Sandbox ----

Sandbox::Sandbox(const Line *port) : port_(port ? port->path() : "")
{
	for (const char *d : { "/dev", "/sys", "/sys/gpio", "/sys/gpio/gpio42" })
		if (mkdir((dir_.path() + d).c_str(), 0755) != 0)
			fail("mkdir");
	for (const char *f : { "export", "unexport", "gpio42/direction", "gpio42/value" })
		touch(dir_.path() + "/sys/gpio/" + f);

	inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (inotify_ < 0)
		fail("inotify_init1");
	// The watches come after the files are created, because touch() itself closes each one after
	// writing and would show up in writes().
	root_watch_ =
	    inotify_add_watch(inotify_, (dir_.path() + "/sys/gpio").c_str(), IN_CLOSE_WRITE);
	inotify_add_watch(inotify_, (dir_.path() + "/sys/gpio/gpio42").c_str(), IN_CLOSE_WRITE);
}

Sandbox::~Sandbox()
{
	close(inotify_);
}

std::string Sandbox::unavailable()
{
	// Probed once per process and remembered. The attempt runs in a forked child so that the test
	// process keeps its own mount namespace.
	static const std::string reason = [] {
		int p[2];
		if (pipe2(p, O_CLOEXEC) != 0)
			return std::string("pipe failed");
		pid_t pid = fork();
		if (pid == 0) {
			const char *step = "unshare(CLONE_NEWNS)";
			bool ok = unshare(CLONE_NEWNS) == 0;
			if (ok) {
				step = "making / private";
				ok =
				    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
			}
			if (ok) {
				step = "mounting a tmpfs";
				ok = mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0;
			}
			if (!ok)
				dprintf(p[1], "%s: %s", step, strerror(errno));
			_exit(ok ? 0 : 1);
		}
		// The parent's copy of the write end has to go first, or the read below would never see
		// end of file when the child succeeds and writes nothing.
		close(p[1]);
		char msg[256] = {};
		ssize_t n = ::read(p[0], msg, sizeof msg - 1);
		close(p[0]);
		int status = 0;
		waitpid(pid, &status, 0);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			return std::string();
		return "no private mount namespace for /dev/ttyAMA1 and /sys/class/gpio (" +
		       std::string(msg, n > 0 ? n : 0) + ")";
	}();
	return reason;
}

std::string Sandbox::read(const std::string &name) const
{
	return read_file(dir_.path() + "/sys/gpio/" + name);
}

void Sandbox::make_unopenable(const std::string &name) const
{
	const std::string path = dir_.path() + "/sys/gpio/" + name;
	unlink(path.c_str());
	mkdir(path.c_str(), 0755);
}

void Sandbox::make_unwritable(const std::string &name)
{
	// Only noted here; enter() does the mount, so a program already started is not affected.
	unwritable_.push_back(dir_.path() + "/sys/gpio/" + name);
}

std::vector<std::string> Sandbox::writes()
{
	alignas(inotify_event) char buf[4096];
	ssize_t n;
	while ((n = ::read(inotify_, buf, sizeof buf)) > 0) {
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<inotify_event *>(p);
			std::string name = ev->len ? ev->name : "";
			writes_.push_back(ev->wd == root_watch_ ? name : "gpio42/" + name);
			// Events vary in size: len counts the name with its NUL padding, and the next header
			// starts right after it.
			p += sizeof(inotify_event) + ev->len;
		}
	}
	return writes_;
}

void Sandbox::enter() const
{
	auto check = [](bool ok, const std::string &what) {
		if (!ok) {
			dprintf(2, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
			// Uses _exit so that the forked copy of the test process runs none of its exit
			// handlers.
			_exit(77);
		}
	};
	const std::string dev = dir_.path() + "/dev";
	const std::string sys = dir_.path() + "/sys";
	auto bind = [&](const std::string &from, const std::string &to) {
		check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0,
		      "bind " + to);
	};

	check(unshare(CLONE_NEWNS) == 0, "unshare");
	// Keeps the mounts below from propagating back to the namespace the tests run in.
	check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
	check(mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755") == 0, "tmpfs");
	for (const char *node : { "null", "zero", "full", "tty", "ptmx" }) {
		// A bind mount of a file needs an existing file as its target.
		touch(dev + "/" + node);
		bind(std::string("/dev/") + node, dev + "/" + node);
	}
	check(mkdir((dev + "/pts").c_str(), 0755) == 0, "mkdir pts");
	check(mount("/dev/pts", (dev + "/pts").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
	      "rbind /dev/pts");
	if (!port_.empty()) {
		touch(dev + "/ttyAMA1");
		bind(port_, dev + "/ttyAMA1");
	}
	for (const std::string &file : unwritable_)
		bind("/dev/full", file);
	// Recursive, to take the files bound over in the fixture along.
	check(mount(sys.c_str(), "/sys/class", nullptr, MS_BIND | MS_REC, nullptr) == 0,
	      "bind /sys/class");
	// Must come last: the device nodes, the line's slave and /dev/full are all bound from the old
	// /dev, which this hides.
	check(mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0, "move onto /dev");
}

// ---- Program ----

std::string Program::path(const std::string &name)
{
	return std::string(SERIAL_TOOL_DIR) + "/" + name;
}

Program::Program(const std::string &name, const std::vector<std::string> &args, Options opts)
{
	// With 0-2 taken, the pty and pipe get higher numbers, so the dup2 calls in the child cannot
	// overwrite one that is still needed.
	occupy_std_fds();
	int out_master, out_slave;
	if (openpty(&out_master, &out_slave, nullptr, nullptr, nullptr) != 0)
		fail("openpty");
	termios raw;
	tcgetattr(out_slave, &raw);
	// Raw mode turns off output processing, so a "\n" arrives as written and not as "\r\n". It is
	// set before the fork so that it covers the first byte.
	cfmakeraw(&raw);
	tcsetattr(out_slave, TCSANOW, &raw);
	set_cloexec(out_master);
	set_cloexec(out_slave);
	int errp[2];
	if (pipe2(errp, O_CLOEXEC) != 0)
		fail("pipe2");

	std::vector<std::string> argv = emulator();
	argv.push_back(path(name));
	argv.insert(argv.end(), args.begin(), args.end());

	std::vector<std::string> env;
	std::string asan = "ASAN_OPTIONS=";
	for (char **e = environ; *e; ++e) {
		// An inherited ASAN_OPTIONS is kept and extended: "ASAN_OPTIONS=a=1" becomes
		// "ASAN_OPTIONS=a=1:verify_asan_link_order=0" when the shim is loaded. Inherited preload
		// and shim settings are dropped.
		if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
			asan = std::string(*e) + ":";
		else if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "FASTCLOCK_", 10) != 0)
			env.push_back(*e);
	}
	if (opts.fast_clock || opts.refuse_settings) {
		// The shim comes before the sanitizer runtime in the load order.
		asan += "verify_asan_link_order=0";
		env.push_back(std::string("LD_PRELOAD=") + SERIAL_FASTCLOCK);
		// When the shim is loaded only to refuse settings, the divisor is 1.
		env.push_back("FASTCLOCK_DIV=" +
		              std::to_string(opts.fast_clock ? opts.clock_div : 1));
		env.push_back("FASTCLOCK_LOG=" + dir_.file("clock.log"));
		if (opts.refuse_settings)
			env.push_back("FASTCLOCK_FAIL_TCSETATTR=1");
	}
	if (asan != "ASAN_OPTIONS=")
		env.push_back(asan);
	// These point into the strings of argv and env, which must not change from here until execve.
	std::vector<char *> cargv, cenv;
	for (auto &a : argv)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);
	for (auto &e : env)
		cenv.push_back(e.data());
	cenv.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0)
		fail("fork");
	if (pid_ == 0) {
		// Only a session leader can take a controlling terminal, so this precedes TIOCSCTTY. It
		// also makes the pid the process group id that anything_left_running() probes.
		setsid();
		ioctl(out_slave, TIOCSCTTY, 0);
		int in = opts.stdin_null ? open("/dev/null", O_RDONLY) : out_slave;
		dup2(in, 0);
		dup2(out_slave, 1);
		dup2(errp[1], 2);
		for (int fd = 3; fd < 1024; ++fd)
			close(fd);
		if (opts.sandbox)
			opts.sandbox->enter();
		execve(cargv[0], cargv.data(), cenv.data());
		dprintf(2, "exec %s: %s\n", cargv[0], strerror(errno));
		_exit(127);
	}
	// While the parent held these ends open, pump() would never see the output close.
	close(out_slave);
	close(errp[1]);
	out_fd_ = out_master;
	err_fd_ = errp[0];
	set_nonblock(out_fd_);
	set_nonblock(err_fd_);
}

Program::~Program()
{
	if (!exited_) {
		kill(pid_, SIGKILL);
		waitpid(pid_, &status_, 0);
	}
	if (out_fd_ >= 0)
		close(out_fd_);
	if (err_fd_ >= 0)
		close(err_fd_);
}

void Program::pump(double timeout_s)
{
	pollfd p[2] = { { out_fd_, POLLIN, 0 }, { err_fd_, POLLIN, 0 } };
	// With both streams closed there is nothing to poll; sleeping keeps wait_exit() from spinning
	// until the process can be reaped.
	if (out_fd_ < 0 && err_fd_ < 0) {
		if (timeout_s > 0)
			usleep(static_cast<useconds_t>(timeout_s * 1e6));
		return;
	}
	if (poll(p, 2, static_cast<int>(timeout_s * 1000)) <= 0)
		return;
	char buf[4096];
	for (int i = 0; i < 2; ++i) {
		int &fd = i == 0 ? out_fd_ : err_fd_;
		std::string &text = i == 0 ? out_ : err_text_;
		if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
			continue;
		ssize_t n;
		// Reads until the descriptor has nothing more, which returns only because the constructor
		// made it non-blocking.
		while ((n = ::read(fd, buf, sizeof buf)) > 0)
			text.append(buf, n);
		// End of file (pipe) or EIO (pty whose slave side is gone).
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
			close(fd);
			fd = -1;
		}
	}
}

bool Program::reap(bool block)
{
	// Once reaped, the pid may be reused, so exited_ guards against waiting again and status_
	// keeps the result.
	if (!exited_ && waitpid(pid_, &status_, block ? 0 : WNOHANG) == pid_)
		exited_ = true;
	return exited_;
}

bool Program::wait_for(const std::function<bool()> &done, double timeout_s)
{
	const double deadline = now() + timeout_s;
	// The condition is tested before the deadline and the closed stream, so output already
	// collected succeeds even with a timeout of 0.
	while (!done()) {
		const double left = deadline - now();
		if (left <= 0 || out_fd_ < 0)
			return false;
		pump(std::min(left, 0.02));
	}
	return true;
}

bool Program::wait_output(std::string_view needle, double timeout_s)
{
	return wait_for([&] { return out_.find(needle) != std::string::npos; }, timeout_s);
}

bool Program::wait_output_size(size_t n, double timeout_s)
{
	return wait_for([&] { return out_.size() >= n; }, timeout_s);
}

void Program::read_output_for(double seconds)
{
	wait_for([] { return false; }, seconds);
}

const std::string &Program::err()
{
	pump(0);
	return err_text_;
}

int Program::wait_exit(double timeout_s)
{
	const double deadline = now() + timeout_s;
	// Waits for both streams to close as well as for the exit, so out() and err() are complete
	// when a status is returned.
	while (!reap(false) || out_fd_ >= 0 || err_fd_ >= 0) {
		if (now() > deadline)
			return -1;
		pump(0.02);
	}
	return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Program::stop()
{
	if (!exited_) {
		kill(pid_, SIGTERM);
		reap(true);
	}
	while (out_fd_ >= 0 || err_fd_ >= 0)
		pump(0.1);
	// For a program that had already been reaped this judges its earlier end, so a normal exit
	// gives false.
	return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGTERM;
}

bool Program::anything_left_running() const
{
	// Signal 0 delivers nothing and only tests for existence. Any error other than ESRCH, such as
	// EPERM, counts as still running.
	return kill(-pid_, 0) == 0 || errno != ESRCH;
}

std::string Program::clock_log() const
{
	return read_file(dir_.file("clock.log"));
}

int Program::fd_of(const Line &line) const
{
	const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return -1;
	int found = -1;
	while (dirent *e = readdir(d)) {
		struct stat st;
		int fd = atoi(e->d_name);
		// Besides the standard streams, this skips "." and "..", which atoi turns into 0. If
		// several descriptors match, the last one listed is returned.
		if (fd > 2 && stat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
		    S_ISCHR(st.st_mode) && st.st_rdev == line.rdev())
			found = fd;
	}
	closedir(d);
	return found;
}

std::string setup_header(int fd)
{
	return "fcntl=0\nisatty success!\nfd->open=" + std::to_string(fd) + "\nSet Port Exactly!\n";
}

} // namespace serial_test
