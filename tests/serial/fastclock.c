/*
 * LD_PRELOAD shim that makes a program's waits short: select, sleep, usleep
 * and nanosleep wait their requested time divided by FASTCLOCK_DIV (default
 * 10). Each request is appended, as asked for, to the file FASTCLOCK_LOG:
 *   "select 10.000000", "sleep 2", "usleep 100", "nanosleep 0.500000000".
 * With FASTCLOCK_FAIL_TCSETATTR set, tcsetattr fails with EIO, as on a
 * device that refuses the settings.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* Text that is not a number reads as 0 and, like a negative value, becomes 1, so nothing divides
   by zero and waits keep their full length. */
static long long divisor(void)
{
	const char *s = getenv("FASTCLOCK_DIV");
	long long d = s ? atoll(s) : 10;
	return d > 0 ? d : 1;
}

static void note(const char *fmt, ...)
{
	const char *path = getenv("FASTCLOCK_LOG");
	if (!path)
		return;
	/* A failed open or write must not show in the errno that the calling program sees, so it is
	   put back at the end. */
	int saved = errno;
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		va_list ap;
		va_start(ap, fmt);
		vdprintf(fd, fmt, ap);
		va_end(ap);
		close(fd);
	}
	errno = saved;
}

/* RTLD_NEXT finds the definition after this shim; calling nanosleep by name would enter the
   wrapper below, which logs and comes back here without end. */
static int real_nanosleep(const struct timespec *req, struct timespec *rem)
{
	static int (*fn)(const struct timespec *, struct timespec *);
	if (!fn)
		fn = (int (*)(const struct timespec *, struct timespec *))dlsym(RTLD_NEXT,
		                                                                "nanosleep");
	return fn(req, rem);
}

static void wait_ns(long long ns)
{
	ns /= divisor();
	struct timespec ts = { (time_t)(ns / 1000000000), (long)(ns % 1000000000) };
	/* An interrupted wait leaves its remainder in ts and goes on with it, so signals do not
	   shorten it. sleep 2 with divisor 10 starts here with 200000000 ns. */
	while (real_nanosleep(&ts, &ts) == -1 && errno == EINTR) {
	}
}

int select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
	static int (*fn)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
	if (!fn)
		fn = (int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *))dlsym(RTLD_NEXT,
		                                                                         "select");
	/* Without a timeout the call may block for as long as it likes, so there is nothing to shorten
	   or log. */
	if (!tv)
		return fn(nfds, r, w, e, tv);
	note("select %lld.%06lld\n", (long long)tv->tv_sec, (long long)tv->tv_usec);
	/* 10 s over 10 gives 1000000 us, thus { 1, 0 }. The copy keeps the kernel's update of the time
	   left away from the caller's tv. */
	long long us = ((long long)tv->tv_sec * 1000000 + tv->tv_usec) / divisor();
	struct timeval shortened = { (time_t)(us / 1000000), (suseconds_t)(us % 1000000) };
	return fn(nfds, r, w, e, &shortened);
}

unsigned int sleep(unsigned int seconds)
{
	note("sleep %u\n", seconds);
	wait_ns((long long)seconds * 1000000000);
	return 0;
}

int usleep(useconds_t us)
{
	note("usleep %u\n", (unsigned)us);
	wait_ns((long long)us * 1000);
	return 0;
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
	note("nanosleep %lld.%09ld\n", (long long)req->tv_sec, req->tv_nsec);
	if (rem)
		rem->tv_sec = rem->tv_nsec = 0;
	wait_ns((long long)req->tv_sec * 1000000000 + req->tv_nsec);
	return 0;
}

int tcsetattr(int fd, int action, const struct termios *t)
{
	static int (*fn)(int, int, const struct termios *);
	if (getenv("FASTCLOCK_FAIL_TCSETATTR")) {
		errno = EIO;
		return -1;
	}
	if (!fn)
		fn = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
	return fn(fd, action, t);
}
