// Programs that receive hostile streams through the emulated USB device end
// normally: while the stand-in streams, bytes written between its packets
// carry empty box indications, video indications whose geometry lies, a
// header announcing 0x7FFFFFFF bytes, runs of the magic byte, garbage and
// bursts of REQ and ACK packets. Each program (real libqv, real libusb, its
// own process) streams, disconnects and returns from main with every
// callback and the log hook still registered; it must exit, never die of a
// signal, also when several run at once against one device and when one
// connects several times.
#include "capture.h"
#include "raw_peer.h"
#include "temp_dir.h"

#include "module.h"
#include "usb_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char **environ;

using namespace std::chrono_literals;
using qv::test::header_bytes;
using qv::test::packet_bytes;

namespace {

// Far longer than the programs take (about a second), short of the test's
// time-out.
constexpr auto kProgramsEnd = std::chrono::seconds(60);

// The hostile writes, one transfer each, in the order they are sent.
std::vector<std::vector<uint8_t>> hostile_writes()
{
	std::mt19937 random(20270104);
	auto burst = [&](uint8_t kind, const std::vector<uint8_t> &payload) {
		std::vector<uint8_t> b;
		for (int i = 0; i < 20; i++) {
			auto p = packet_bytes(kind, 0, uint16_t(random()), random(), payload);
			b.insert(b.end(), p.begin(), p.end());
		}
		return b;
	};
	std::vector<uint8_t> garbage(700);
	for (uint8_t &b : garbage)
		b = uint8_t(random());
	return {
		packet_bytes(SPP_KIND_IND, 0, QV_IND_BOX_DEVICE, 0),
		packet_bytes(SPP_KIND_IND, 0, QV_IND_SECOND_BOX_DEVICE, 0),
		// 4000 x 3000 announced, 64 bytes sent.
		packet_bytes(SPP_KIND_IND, 0, QV_IND_VIDEO_FRAME, 4000u << 16 | 3000u,
		             std::vector<uint8_t>(64, 0x11)),
		// A frame left open, so that the module's next frame continues it.
		packet_bytes(SPP_KIND_IND, 1, QV_IND_VIDEO_FRAME, 1u << 16 | 1u,
		             std::vector<uint8_t>(1000, 0x22)),
		// Height 0.
		packet_bytes(SPP_KIND_IND, 0, QV_IND_VIDEO_FRAME, 0xFFFFu << 16,
		             std::vector<uint8_t>(16, 0x33)),
		header_bytes(SPP_KIND_IND, 0, QV_IND_VIDEO_FRAME, 0, 0x7FFFFFFF),
		std::vector<uint8_t>(512, SPP_MAGIC),
		garbage,
		burst(SPP_KIND_REQ, {}),
		burst(SPP_KIND_ACK, std::vector<uint8_t>(8, 0x44)),
	};
}

// Writes the hostile writes in turn, one every 2 ms, between the module's
// packets, until destroyed; the module is silent afterwards.
class HostileWriter
{
public:
	explicit HostileWriter(qv::sim::Module &module)
	    : module_(module), thread_([this] { run(); })
	{
	}
	~HostileWriter()
	{
		{
			std::lock_guard lock(mu_);
			stop_ = true;
		}
		stopped_.notify_all();
		// A write waiting for room in the device's IN queue returns.
		module_.vanish();
		thread_.join();
	}

private:
	void run()
	{
		const auto writes = hostile_writes();
		std::unique_lock lock(mu_);
		for (size_t i = 0; !stop_; i = (i + 1) % writes.size()) {
			lock.unlock();
			module_.inject(writes[i]);
			lock.lock();
			stopped_.wait_for(lock, 2ms, [&] { return stop_; });
		}
	}

	qv::sim::Module &module_;
	std::mutex mu_;
	std::condition_variable stopped_;
	bool stop_ = false;
	std::thread thread_;
};

struct Scenario {
	const char *name;
	int programs; // at once
	int rounds;   // streams per connection
	int cycles;   // connections per program
};

void PrintTo(const Scenario &r, std::ostream *os)
{
	*os << r.name;
}

std::string read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// The client's "NAME N" counts; a missing name counts 0.
std::map<std::string, long> counts_of(const std::string &report)
{
	std::map<std::string, long> counts{ { "lying_frames", 0 }, { "empty_box_data", 0 } };
	std::istringstream in(report);
	std::string name;
	long n;
	while (in >> name >> n)
		counts[name] = n;
	return counts;
}

// How a program ended, as a text for the report: "exit N" or "signal N".
std::string ending(int status)
{
	return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
	                         : "signal " + std::to_string(WTERMSIG(status));
}

class HostileStreams : public testing::TestWithParam<Scenario>
{
protected:
	static std::string err_file(int n)
	{
		return qv::test::test_temp_dir().file("err_" + std::to_string(n));
	}
	static std::string out_file(int n)
	{
		return qv::test::test_temp_dir().file("out_" + std::to_string(n));
	}

	// Starts the client with its output in out_N and err_N of the test's
	// directory.
	pid_t start(int n, const Scenario &r)
	{
		const std::string out = out_file(n);
		const std::string err = err_file(n);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0644);
		posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT, 0644);
		std::string rounds = std::to_string(r.rounds), cycles = std::to_string(r.cycles);
		std::string program = HOSTILE_STREAM_CLIENT;
		char *argv[] = { program.data(), rounds.data(), cycles.data(), nullptr };
		pid_t pid = -1;
		const int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
		posix_spawn_file_actions_destroy(&fa);
		EXPECT_EQ(e, 0) << strerror(e);
		return e == 0 ? pid : -1;
	}

	// The program's wait status; one still running after the deadline (a
	// transfer that never completes) is killed, and the test fails.
	static int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline)
	{
		int status = 0;
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (qv::test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
		                         std::max(left, std::chrono::milliseconds(0))))
			return status;
		ADD_FAILURE() << "program " << pid << " still running; killed";
		kill(pid, SIGKILL);
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		return status;
	}

	qv::sim::UsbDevice dev_{ qv::sim::DeviceConfig{} };
	qv::sim::Module module_{ dev_.io() };
};

TEST_P(HostileStreams, EveryProgramExitsAndTheOneThatConnectedStreamedToTheEnd)
{
	const Scenario &r = GetParam();
	std::vector<int> statuses;
	{
		HostileWriter hostile(module_);
		std::vector<pid_t> pids;
		for (int n = 0; n < r.programs; n++)
			pids.push_back(start(n, r));
		const auto deadline = std::chrono::steady_clock::now() + kProgramsEnd;
		for (pid_t pid : pids)
			statuses.push_back(pid > 0 ? wait_for(pid, deadline) : -1);
	}
	int streamed = 0;
	for (size_t n = 0; n < statuses.size(); n++) {
		const int s = statuses[n];
		// 0: it streamed every round; 3: another program held the module.
		const bool normal = WIFEXITED(s) && (WEXITSTATUS(s) == 0 || WEXITSTATUS(s) == 3);
		EXPECT_TRUE(normal) << "program " << n << ": " << ending(s) << "\n"
		                    << read_text(err_file(int(n)));
		if (!WIFEXITED(s) || WEXITSTATUS(s) != 0)
			continue;
		streamed++;
		// It met the hostile writes, not only the module's packets.
		const auto counts = counts_of(read_text(out_file(int(n))));
		EXPECT_GT(counts.at("lying_frames"), 0) << "program " << n;
		EXPECT_GT(counts.at("empty_box_data"), 0) << "program " << n;
	}
	EXPECT_GE(streamed, 1);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostileStreams,
                         testing::Values(Scenario{ "OneConnection", 1, 4, 1 },
                                         Scenario{ "ThreeConnections", 1, 2, 3 },
                                         Scenario{ "SixProgramsAtOnce", 6, 3, 1 }),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
