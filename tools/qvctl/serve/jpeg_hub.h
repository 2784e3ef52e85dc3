// The frames the viewers see: the newest video frame is encoded to JPEG once,
// on a thread of its own, whatever the number of viewers, and only while at
// least one watches. Each viewer takes the newest JPEG when it is ready for
// one, so a slow viewer skips frames and holds up nobody else.
#pragma once

#include "qv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvctl::serve {

struct Jpeg {
	uint64_t seq = 0; // 1 for the first frame encoded, then counting up
	int width = 0, height = 0;
	std::string bytes;
};

class JpegHub
{
public:
	JpegHub();
	~JpegHub();
	JpegHub(const JpegHub &) = delete;
	JpegHub &operator=(const JpegHub &) = delete;

	// Held by each viewer while it watches.
	class Viewer
	{
	public:
		explicit Viewer(JpegHub &hub) : hub_(hub) { hub_.viewers_++; }
		~Viewer() { hub_.viewers_--; }
		Viewer(const Viewer &) = delete;
		Viewer &operator=(const Viewer &) = delete;

	private:
		JpegHub &hub_;
	};

	bool watched() const { return viewers_.load() > 0; }
	int viewers() const { return viewers_.load(); }
	// On the library's reader thread: copies the frame for the encoder, which
	// takes the newest one offered. Never waits for the encoder.
	void offer(const qv_frame &frame);
	// The newest JPEG after seq, waiting up to timeout; null when none came.
	std::shared_ptr<const Jpeg> next_after(uint64_t seq, std::chrono::milliseconds timeout);
	uint64_t encoded() const { return encoded_.load(); }
	uint64_t encode_failures() const { return failures_.load(); }

private:
	struct Raw {
		int width = 0, height = 0, stride = 0;
		std::vector<uint8_t> data;
	};
	void encode_loop();

	std::atomic<int> viewers_{ 0 };
	std::atomic<uint64_t> encoded_{ 0 }, failures_{ 0 };

	std::mutex raw_mutex_;
	std::condition_variable raw_ready_;
	Raw pending_;
	bool has_pending_ = false;
	bool stopping_ = false;

	std::mutex jpeg_mutex_;
	std::condition_variable jpeg_ready_;
	std::shared_ptr<const Jpeg> latest_;

	std::thread encoder_;
};

} // namespace qvctl::serve
