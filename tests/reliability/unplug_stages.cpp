/*
 * Brings a command or the video stream to a chosen stage, takes the module away and checks how the
 * library copes. Each stage moves on only once the module or the stream has shown the wanted
 * progress, so the loss hits a known point. The shared part then checks in turn the interrupted
 * command, later commands, the amount of output and the closing of the connection. Calls that meet
 * the loss run through std::async with a bounded wait, so that a hang is reported as a failure.
 */
#include "unplug_stages.h"

#include "capture.h"
#include "qv.h"
#include "stream_check.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace qv::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Failing "at once" is told apart from failing after the request time-out
// (20 s) with a bound far below it that no loaded machine reaches.
constexpr auto kAtOnce = 10s;
// The library's output while the module is gone is measured over this long.
constexpr auto kQuietWindow = 2s;
// In a window of exactly 2 s, 50 lines give 25 per second and pass; 51 give 25.5 and fail.
constexpr double kMaxLinesPerSecond = 25;

std::string write_file(size_t size)
{
	std::string path = test_temp_dir().file("unplug.bin");
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	std::string block(1 << 16, '\0');
	for (size_t i = 0; i < block.size(); i++)
		block[i] = char(i * 13 + (i >> 8));
	// Whole blocks first, then the rest: 5000 bytes take one write, 70000 take 65536 and then
	// 4464.
	for (size_t left = size; left > 0;) {
		size_t n = std::min(left, block.size());
		out.write(block.data(), static_cast<std::streamsize>(n));
		left -= n;
	}
	// The stream's destructor closes the file on return, before the caller starts the upload that
	// reads it.
	return path;
}

bool has_packet(const sim::Record &r, uint16_t msg_type, size_t at_least = 1,
                bool (*arg_ok)(uint32_t) = nullptr)
{
	size_t n = 0;
	for (const sim::Received &p : r)
		n += p.kind == SPP_KIND_REQ && p.msg_type == msg_type && (!arg_ok || arg_ok(p.arg));
	return n >= at_least;
}

bool is_chunk(uint32_t arg)
{
	// Read as signed, 0x7FFFFFFF still counts as a chunk while 0x80000000 and above are negative
	// and do not.
	return int32_t(arg) >= 0;
}

bool is_closing(uint32_t arg)
{
	return int32_t(arg) == QV_UPLOAD_ARG_END;
}

size_t lines(const std::string &text)
{
	return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

void unplug_during(UnplugRig &rig, Stage stage)
{
	sim::Module &module = rig.stand_in();
	StdoutCapture out;
	std::future<int> op; // the command under way, if any
	// The -7 is a marker: a width written by a fetch that then fails shows in the check after the
	// unplug.
	qv_frame frame{ -7, -7, -7, -7, -7, nullptr };
	StreamCheck stream(160, 120);
	std::string upload_path;
	// On every way out, a command under way ends before its future is
	// destroyed (the closing request would wait for ever otherwise).
	struct Unplugged {
		UnplugRig &rig;
		// Runs before op's destructor, which blocks until the async task ends. After a normal run
		// this is the second pull, so a rig must accept being pulled twice.
		~Unplugged() { rig.pull_the_plug(); }
	} unplugged_on_exit{ rig };

	switch (stage) {
	case Stage::kRequestWait: {
		sim::Rule silent;
		silent.msg_type = QV_MSG_PING;
		silent.drop = true;
		module.add_rule(silent);
		op = std::async(std::launch::async, qv_ping);
		// Without this wait the plug could be pulled before the ping was sent, and no request
		// would be waiting.
		ASSERT_TRUE(module.wait_received(
		    [](const sim::Record &r) { return has_packet(r, QV_MSG_PING); }));
		break;
	}
	case Stage::kFrameFetch: {
		// 8 MiB: four packets, of which the module sends the first two.
		const qv_camera_config big{ 2048, 2048, 30, 1 };
		ASSERT_EQ(qv_set_camera_config(&big), 0);
		module.set_responder([](const sim::Request &req,
		                        const sim::Reply *normal) -> std::optional<sim::Reply> {
			if (req.msg_type != QV_MSG_GET_FRAME || req.arg != QV_FRAME_DATA_ARG ||
			    !normal)
				return std::nullopt;
			return sim::Reply{ {}, { normal->packets.at(0), normal->packets.at(1) } };
		});
		// Read before the fetch starts, so that the fetch's own answers make up the two waited
		// for.
		const uint64_t answers = module.stats().answers;
		op = std::async(std::launch::async, [&frame] { return qv_get_frame(&frame); });
		ASSERT_TRUE(wait_until([&] { return module.stats().answers >= answers + 2; }, 10s));
		break;
	}
	case Stage::kUploadChunks: {
		upload_path = write_file(8 * size_t(SPP_MAX_DATA)); // eight chunks
		op = std::async(std::launch::async,
		                [&upload_path] { return qv_update_model(upload_path.c_str()); });
		ASSERT_TRUE(module.wait_received(
		    [](const sim::Record &r) {
			    return has_packet(r, QV_MSG_UPDATE_MODEL, 2, is_chunk);
		    },
		    10s));
		break;
	}
	case Stage::kUploadClosing: {
		sim::Rule no_verdict;
		no_verdict.msg_type = QV_MSG_UPDATE_MODEL;
		// Limited to the closing argument, so the chunks before it are not caught by this rule.
		no_verdict.request_arg = uint32_t(QV_UPLOAD_ARG_END);
		no_verdict.drop = true;
		module.add_rule(no_verdict);
		upload_path = write_file(5000);
		op = std::async(std::launch::async,
		                [&upload_path] { return qv_update_model(upload_path.c_str()); });
		ASSERT_TRUE(module.wait_received([](const sim::Record &r) {
			return has_packet(r, QV_MSG_UPDATE_MODEL, 1, is_closing);
		}));
		break;
	}
	case Stage::kVideoStream: {
		// The size must match the 160 x 120 given to StreamCheck, which compares frames with a
		// pattern of that size.
		const qv_camera_config small{ 160, 120, 200, 1 };
		ASSERT_EQ(qv_set_camera_config(&small), 0);
		stream.attach();
		ASSERT_EQ(qv_start_camera(), 0);
		ASSERT_EQ(qv_start_camera_video(), 0);
		ASSERT_TRUE(stream.wait_frames(5));
		break;
	}
	}

	const auto pulled = Clock::now();
	rig.pull_the_plug();
	// The video stage starts no command, so op holds no state there and this part is skipped.
	if (op.valid()) {
		ASSERT_EQ(op.wait_for(kAtOnce), std::future_status::ready)
		    << "the command under way did not end once the module was gone";
		fprintf(stderr, "unplugged: the command under way ended %.1f ms after the unplug\n",
		        std::chrono::duration<double, std::milli>(Clock::now() - pulled).count());
		const int code = op.get();
		EXPECT_TRUE(rig.ends_at_loss(code)) << code;
	}
	if (stage == Stage::kFrameFetch) {
		EXPECT_EQ(frame.data, nullptr);
		EXPECT_EQ(frame.width, -7) << "a failed fetch leaves the frame as it was";
	}
	if (stage == Stage::kVideoStream) {
		const StreamCheck::Counts seen = stream.counts();
		// Only damage counts: the number of frames is left open, as the stream is cut at no fixed
		// frame.
		EXPECT_EQ(seen.bad, 0u) << seen.first_bad;
	}

	// Later commands fail at once: the transport reports the loss.
	auto later = std::async(std::launch::async, [] {
		qv_version_info v;
		// One time limit covers both calls; qv_ping is to return the transport's code, qv_version
		// plain -1.
		return std::pair(qv_ping(), qv_version(&v));
	});
	ASSERT_EQ(later.wait_for(kAtOnce), std::future_status::ready);
	EXPECT_EQ(later.get(), std::pair(rig.lost_code(), -1));

	// While the module is gone the library prints little: the window is
	// the measurement, not a wait for something.
	const size_t lines_before = lines(out.text());
	const auto from = Clock::now();
	std::this_thread::sleep_until(from + kQuietWindow);
	const size_t lines_after = lines(out.text());
	// Divides by the time that really passed, since a loaded machine can oversleep the window.
	const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
	const double rate = double(lines_after - lines_before) / seconds;
	fprintf(stderr, "unplugged: %zu lines in %.2f s, %.1f lines/s\n",
	        lines_after - lines_before, seconds, rate);
	EXPECT_LE(rate, kMaxLinesPerSecond);

	auto uninit = std::async(std::launch::async, qv_uninit);
	ASSERT_EQ(uninit.wait_for(kAtOnce), std::future_status::ready)
	    << "qv_uninit did not return";
	EXPECT_EQ(uninit.get(), rig.uninit_after_loss());
	// Detached only after qv_uninit, so the callbacks stay registered, with stream alive,
	// throughout the teardown.
	stream.detach();
	module.set_responder(nullptr);
}

} // namespace qv::test
