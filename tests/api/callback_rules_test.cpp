// What a callback may do, and what a registration guarantees: a callback that
// waits for the module's answer or tears the connection down fails at once
// and leaves everything running; a registration returns only once the old
// callback has finished, so that its param may be freed; a registration
// from inside a callback takes effect at once.

#include "device_fixture.h"
#include "raw_peer.h"
#include "temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

using namespace qv::test;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> box_indication(uint16_t type = QV_IND_BOX_DEVICE)
{
	return packet_bytes(SPP_KIND_IND, 0, type, 0, std::vector<uint8_t>(QV_ENTRY_SIZE, 7));
}

// Runs body once inside a box-device callback and waits for it to return.
template <typename Body>
void inside_a_callback(qv::sim::Module &module, Body body)
{
	static Body *running;
	static std::atomic<bool> returned;
	running = &body;
	returned = false;
	qv_register_box_device_cb(
	    [](const uint8_t *, void *) {
		    (*running)();
		    returned = true;
	    },
	    nullptr);
	module.inject(box_indication());
	ASSERT_TRUE(wait_until([] { return returned.load(); }, 30s));
	qv_register_box_device_cb(nullptr, nullptr);
}

} // namespace

TEST_F(Device, WaitingCommandsInsideACallbackFailAtOnceAndSendNothing)
{
	StdoutCapture out;
	int ping = 1, version = 1, frame = 1, last_error = 0;
	std::chrono::steady_clock::duration took{};
	inside_a_callback(*module, [&] {
		auto start = std::chrono::steady_clock::now();
		ping = qv_ping();
		last_error = qv_last_error();
		qv_version_info v;
		version = qv_version(&v);
		qv_frame f{};
		frame = qv_get_frame(&f);
		took = std::chrono::steady_clock::now() - start;
	});

	EXPECT_EQ(ping, -1);
	EXPECT_EQ(version, -1);
	EXPECT_EQ(frame, -1);
	EXPECT_EQ(last_error, QV_E_TIMEOUT);
	// Three requests that would each have waited QV_REQ_TIMEOUT_MS.
	EXPECT_LT(took, std::chrono::milliseconds(QV_REQ_TIMEOUT_MS));
	EXPECT_EQ(mask_lines(out.text()),
	          "qv_spp(N): send req 50 timeout ret=-1\n"
	          "qv_spp(N): send req 51 timeout ret=-1\n"
	          "qv_api(N): \n error (-1):Receive failed ! "
	          "qv_spp(N): send req 58 timeout ret=-1\n"
	          "qv_api(N): \n error (-1):send cmd failed!\n");
	EXPECT_TRUE(received().empty());

	EXPECT_EQ(qv_ping(), 0);
	qv_version_info v;
	EXPECT_EQ(qv_version(&v), 0);
}

TEST_F(Device, UninitInsideACallbackRefusesAndLeavesTheConnectionRunning)
{
	int uninit = 0;
	inside_a_callback(*module, [&] { uninit = qv_uninit(); });
	EXPECT_EQ(uninit, -1);
	EXPECT_EQ(qv_ping(), 0);
}

TEST_F(Device, SendingWithoutWaitingInsideACallbackStillWorks)
{
	int sent = 1;
	const std::vector<uint8_t> entry(QV_ENTRY_SIZE, 3);
	inside_a_callback(*module, [&] { sent = qv_send_first_box_image(1, entry.data()); });
	EXPECT_EQ(sent, 0);
	ASSERT_TRUE(wait_packets(1));
	EXPECT_TRUE(sent_exactly(received(), { { QV_MSG_FIRST_BOX_IMAGE, 1, QV_ENTRY_SIZE } }));
}

namespace {

// Whether thread tid sleeps in a futex call (a mutex or condition variable).
bool sleeps_in_futex(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
	long number = -1;
	return f >> number && number == SYS_futex;
}

// A callback that stays until the registrar sleeps, and reads its param at
// the very end, so that a registration returning before it finished, and a
// param freed then, show as a flag (and as a use-after-free under ASan).
struct SlowCall {
	std::atomic<bool> entered{ false };
	std::atomic<pid_t> registrar{ 0 };
	std::atomic<bool> finished{ false };
	std::atomic<int> seen{ 0 };

	static void run(void *param)
	{
		auto *value = static_cast<intptr_t *>(param);
		auto *self = reinterpret_cast<SlowCall *>(value[1]);
		self->entered = true;
		// A registration that waits is seen asleep; one that does not
		// has long returned when this gives up.
		wait_until([&] { return self->registrar && sleeps_in_futex(self->registrar); });
		self->seen = value[0];
		self->finished = true;
	}
};

// Registers through one exported call and checks that, once replacing the
// callback returns, the old one has finished.
template <typename Register>
void check_replacement_waits(qv::sim::Module &module, uint16_t type, Register do_register,
                             void (*callback)(const uint8_t *, void *))
{
	static SlowCall slow;
	slow.entered = slow.finished = false;
	slow.registrar = 0;
	auto param = std::make_unique<intptr_t[]>(2);
	param[0] = 42;
	param[1] = reinterpret_cast<intptr_t>(&slow);
	do_register(callback, param.get());
	module.inject(box_indication(type));
	ASSERT_TRUE(wait_until([] { return slow.entered.load(); }));

	slow.registrar = gettid();
	do_register(nullptr, nullptr);
	EXPECT_TRUE(slow.finished) << "the registration returned while the old callback ran";
	param.reset();
	EXPECT_EQ(slow.seen, 42);
}

} // namespace

TEST_F(Device, ReplacingARunningCallbackWaitsUntilItHasReturned)
{
	auto box = [](const uint8_t *, void *param) {
		SlowCall::run(param);
	};
	check_replacement_waits(*module, QV_IND_BOX_DEVICE,
	                        [](qv_box_cb cb, void *p) { qv_register_box_device_cb(cb, p); }, box);
	check_replacement_waits(*module, QV_IND_SECOND_BOX_DEVICE,
	                        [](qv_box_cb cb, void *p) { qv_register_second_box_device_cb(cb, p); },
	                        box);
}

TEST_F(Device, RegistrationInsideACallbackTakesEffectAtOnce)
{
	static std::atomic<int> first_calls, second_calls;
	first_calls = second_calls = 0;
	qv_register_box_device_cb(
	    [](const uint8_t *, void *) {
		    first_calls++;
		    // Its own slot, from inside: must neither block nor wait for
		    // itself.
		    qv_register_box_device_cb([](const uint8_t *, void *) { second_calls++; },
		                              nullptr);
	    },
	    nullptr);
	module->inject(box_indication());
	module->inject(box_indication());
	ASSERT_TRUE(wait_until([] { return second_calls.load() == 1; }));
	EXPECT_EQ(first_calls, 1);
	qv_register_box_device_cb(nullptr, nullptr);
}

TEST_F(Device, UploadProgressCallbackMayUnregisterItselfOnTheUploadingThread)
{
	static std::atomic<int> calls;
	calls = 0;
	std::string path = test_temp_dir().write("progress.bin", std::vector<uint8_t>(10));
	qv_register_upload_progress_cb(
	    [](uint32_t, uint32_t, void *) {
		    calls++;
		    qv_register_upload_progress_cb(nullptr, nullptr);
	    },
	    nullptr);
	StdoutCapture quiet;
	EXPECT_EQ(qv_update_model(path.c_str()), 0);
	EXPECT_EQ(calls, 1);
}
