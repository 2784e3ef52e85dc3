// Endpoint set-up and tear-down when the platform refuses a resource. The
// test binary wraps the platform calls at link time.

#include "capture.h"
#include "socket_link.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <pthread.h>
#include <semaphore.h>

using namespace qv::test;

namespace {
// While zero, the wrapped call goes through; any other value is returned as its result.
int fail_sem_init, fail_attr_init, fail_create, fail_join;
}

extern "C" {
// With the linker's --wrap option, calls to sem_init land in __wrap_sem_init, and __real_sem_init
// reaches the library's own; the other three pairs work alike.
int __real_sem_init(sem_t *, int, unsigned);
int __real_pthread_attr_init(pthread_attr_t *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_join(pthread_t, void **);

int __wrap_sem_init(sem_t *sem, int shared, unsigned value)
{
	// A refused call never reaches the platform, so no semaphore is created that would need
	// releasing.
	return fail_sem_init ? fail_sem_init : __real_sem_init(sem, shared, value);
}
int __wrap_pthread_attr_init(pthread_attr_t *attr)
{
	return fail_attr_init ? fail_attr_init : __real_pthread_attr_init(attr);
}
int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
	return fail_create ? fail_create : __real_pthread_create(t, a, fn, arg);
}
int __wrap_pthread_join(pthread_t t, void **ret)
{
	// The real join comes first, so the thread has ended even when a failure is reported.
	int r = __real_pthread_join(t, ret);
	return fail_join ? fail_join : r;
}
}

struct SetupFailure {
	const char *name;
	// Points at the fail_ variable that holds value while qv_spp_init runs.
	int *knob;
	int value;
	const char *message;

	friend void PrintTo(const SetupFailure &c, std::ostream *os) { *os << c.name; }
};

class EndpointSetup : public testing::TestWithParam<SetupFailure>
{
};

TEST_P(EndpointSetup, FailsWithItsMessageAndReleasesEverything)
{
	const auto &c = GetParam();
	qv::sim::SocketLink link;
	StdoutCapture out;
	*c.knob = c.value;
	// The knob is cleared right after this call, since the variable is global and would refuse
	// set-up in later tests as well.
	qv_spp *spp = qv_spp_init(&link.host(), nullptr);
	*c.knob = 0;
	EXPECT_EQ(spp, nullptr);
	EXPECT_EQ(mask_lines(out.text()), c.message);
}

// The semaphore and attribute messages print the returned value; ENOMEM is 12 on Linux.
INSTANTIATE_TEST_SUITE_P(Refusals, EndpointSetup,
                         testing::Values(SetupFailure{ "Semaphore", &fail_sem_init, -1,
                                                       "qv_spp(N): sem_init error: -1\n" },
                                         SetupFailure{ "ThreadAttributes", &fail_attr_init, ENOMEM,
                                                       "qv_spp(N): pthread_attr_init error: 12\n" },
                                         SetupFailure{
                                             "Thread", &fail_create, EAGAIN,
                                             "qv_spp(N): spp read thread creation failed!\n" }),
                         [](const auto &info) { return info.param.name; });

TEST(EndpointTeardown, ReportsAFailedJoinAndStillReleases)
{
	qv::sim::SocketLink link;
	StdoutCapture out;
	qv_spp *spp = qv_spp_init(&link.host(), nullptr);
	ASSERT_NE(spp, nullptr);
	ASSERT_TRUE(out.wait_for("spp read thread run...\n"));
	// ESRCH is 3 on Linux, the number in the expected message. The stop line must stay out after a
	// failed join, even though the thread has ended.
	fail_join = ESRCH;
	qv_spp_uninit(spp);
	fail_join = 0;
	EXPECT_TRUE(out.contains("Thread pthread_join error 3!\n"));
	EXPECT_FALSE(out.contains("read thread is stop."));
}
