// What the reader thread allows and guarantees: its signal mask, the calls a
// callback on it may make, and registrations that wait for a running
// callback without spinning.

#include "capture.h"
#include "raw_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <pthread.h>
#include <sched.h>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

class ReaderThread : public testing::Test
{
protected:
	void SetUp() override
	{
		spp = init_endpoint(link.host());
		ASSERT_NE(spp, nullptr);
	}
	void TearDown() override
	{
		if (spp)
			qv_spp_uninit(spp);
	}

	// Runs body once inside an indication callback and waits for it.
	void inside_a_callback(std::function<void(qv_spp *)> body)
	{
		struct Call {
			std::function<void(qv_spp *)> body;
			qv_spp *spp;
			std::atomic<bool> returned{ false };
		} call{ std::move(body), spp };
		qv_spp_register_ind_cb(
		    spp,
		    [](void *ctx, uint16_t, uint32_t, uint8_t *, uint32_t) {
			    auto *c = static_cast<Call *>(ctx);
			    c->body(c->spp);
			    c->returned = true;
		    },
		    &call);
		peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
		ASSERT_TRUE(wait_until([&] { return call.returned.load(); }, 30s));
		qv_spp_register_ind_cb(spp, nullptr, nullptr);
	}

	qv::sim::SocketLink link;
	RawPeer peer{ link };
	qv_spp *spp = nullptr;
};

} // namespace

TEST_F(ReaderThread, BlocksEverySignalButThoseOfItsOwnFaults)
{
	sigset_t mask;
	sigemptyset(&mask);
	inside_a_callback([&](qv_spp *) { pthread_sigmask(SIG_BLOCK, nullptr, &mask); });
	for (int blocked : { SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD,
	                     SIGPIPE, SIGRTMIN + 1 })
		EXPECT_TRUE(sigismember(&mask, blocked)) << strsignal(blocked);
	for (int fault : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS })
		EXPECT_FALSE(sigismember(&mask, fault)) << strsignal(fault);
}

TEST_F(ReaderThread, AwaitedRequestOnItFailsAtOnceAndSendsNothing)
{
	int awaited = 1, unawaited = 1;
	std::chrono::steady_clock::duration took{};
	StdoutCapture out;
	inside_a_callback([&](qv_spp *s) {
		auto start = std::chrono::steady_clock::now();
		qv_spp_rsp rsp{};
		awaited = qv_spp_send_req(s, 53, 0, nullptr, 0, 20000, &rsp);
		took = std::chrono::steady_clock::now() - start;
		unawaited = qv_spp_send_ind(s, 9, 1, nullptr, 0, 1000);
	});
	EXPECT_EQ(awaited, -1);
	EXPECT_LT(took, 10s);
	EXPECT_EQ(mask_lines(out.text()), "qv_spp(N): send req 53 timeout ret=-1\n");
	EXPECT_EQ(unawaited, 0);
	Packet p = peer.read_packet();
	EXPECT_EQ(p.header.msg_type, 9) << "only the indication went out";
}

TEST_F(ReaderThread, UninitOnItDoesNothing)
{
	inside_a_callback([](qv_spp *s) { qv_spp_uninit(s); });
	// Still serving: a request is answered.
	std::thread answer([&] {
		Packet req = peer.read_packet();
		peer.write(packet_bytes(SPP_KIND_RSP, 0, req.header.msg_type, 5));
	});
	qv_spp_rsp rsp{};
	EXPECT_EQ(qv_spp_send_req(spp, 50, 0, nullptr, 0, 5000, &rsp), 0);
	answer.join();
	EXPECT_EQ(rsp.arg, 5u);
}

TEST_F(ReaderThread, NullDataWithASizeSendsNothing)
{
	qv_spp_rsp rsp{ nullptr, 16, 0, 0, 0 };
	EXPECT_EQ(qv_spp_send_req(spp, 52, 0, nullptr, 16, 1000, nullptr), -1);
	EXPECT_EQ(qv_spp_send_ind(spp, 1, 0, nullptr, 1, 1000), -1);
	EXPECT_EQ(qv_spp_send_rsp(spp, 1, 0, nullptr, SPP_MAX_DATA + 1, 1000), -1);
	EXPECT_EQ(qv_spp_send_req(spp, 51, 0, nullptr, 0, 1000, &rsp), -1);
	EXPECT_EQ(qv_last_error(), QV_E_ARG);
	EXPECT_TRUE(peer.quiet(50));
}

namespace {

// Pins the calling thread to one CPU under SCHED_FIFO at priority; false
// when the system does not allow it.
bool pin_realtime(int cpu, int priority, std::string *why)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	if (int r = pthread_setaffinity_np(pthread_self(), sizeof(set), &set)) {
		*why = std::string("pthread_setaffinity_np: ") + strerror(r);
		return false;
	}
	sched_param param{};
	param.sched_priority = priority;
	if (int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param)) {
		*why = std::string("SCHED_FIFO: ") + strerror(r);
		return false;
	}
	return true;
}

int current_cpu()
{
	int cpu = sched_getcpu();
	return cpu < 0 ? 0 : cpu;
}

} // namespace

// A registrar of higher priority on the reader's only CPU must sleep while it
// waits for the running callback: if it spun, the callback could never
// finish and the registration would never return.
TEST(ReaderThreadRealtime, RegistrarAboveTheReaderOnOneCpuWaitsWithoutStarvingIt)
{
	struct Shared {
		std::atomic<bool> entered{ false }, go{ false }, finished{ false };
		std::atomic<bool> skipped{ false }, registered{ false };
		std::string why;
	} s;
	const int cpu = current_cpu();

	std::thread registrar([&] {
		qv::sim::SocketLink link;
		RawPeer peer{ link };
		// The reader inherits this thread's CPU and policy.
		if (!pin_realtime(cpu, 10, &s.why)) {
			s.skipped = true;
			return;
		}
		qv_spp *spp = init_endpoint(link.host());
		qv_spp_register_ind_cb(
		    spp,
		    [](void *ctx, uint16_t, uint32_t, uint8_t *, uint32_t) {
			    auto *sh = static_cast<Shared *>(ctx);
			    sh->entered = true;
			    wait_until([&] { return sh->go.load(); });
			    // Work without sleeping: only a registrar that sleeps
			    // lets this run.
			    auto until = std::chrono::steady_clock::now() + 50ms;
			    while (std::chrono::steady_clock::now() < until) {
			    }
			    sh->finished = true;
		    },
		    &s);
		peer.write(packet_bytes(SPP_KIND_IND, 0, 1, 0));
		if (!wait_until([&] { return s.entered.load(); }))
			return;
		sched_param high{};
		high.sched_priority = 20;
		pthread_setschedparam(pthread_self(), SCHED_FIFO, &high);
		s.go = true;
		qv_spp_register_ind_cb(spp, nullptr, nullptr);
		s.registered = s.finished.load();
		sched_param normal{};
		pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
		qv_spp_uninit(spp);
	});
	registrar.join();
	if (s.skipped)
		GTEST_SKIP() << "real-time scheduling is not permitted here (" << s.why << ")";
	EXPECT_TRUE(s.entered);
	EXPECT_TRUE(s.registered) << "the registration returned before the callback finished";
}
