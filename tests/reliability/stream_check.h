// Checks the module stand-in's video stream as the application's callbacks
// see it: frames of width x height equal to test_pattern(width, height, n)
// for n = 0, 1, 2 ... in order, and after each frame the boxes of both box
// devices for that frame, decoded intact and equal to make_boxes.
#pragma once

#include "qv.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv::test {

class StreamCheck
{
public:
	StreamCheck(int width, int height) : width_(width), height_(height) {}
	// Unregisters the callbacks, if this registered them.
	~StreamCheck();
	StreamCheck(const StreamCheck &) = delete;
	StreamCheck &operator=(const StreamCheck &) = delete;

	// Registers the video-frame and both box-device callbacks with this.
	void attach();
	// Registers null callbacks: no more deliveries.
	void detach();

	struct Counts {
		uint64_t frames = 0;
		uint64_t boxes = 0;    // both devices
		uint64_t bad = 0;      // deliveries that differ from what the module sent
		std::string first_bad; // what the first bad one was
	};
	Counts counts() const;
	// Waits until at least n frames have arrived.
	bool wait_frames(uint64_t n,
	                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
	static void on_frame(const qv_frame *f, void *self);
	static void on_box(const uint8_t *data, void *self, uint32_t device);
	static void on_box_device(const uint8_t *data, void *self);
	static void on_second_box_device(const uint8_t *data, void *self);
	void fail(const std::string &what); // mu_ held

	const int width_, height_;
	bool attached_ = false;
	mutable std::mutex mu_;
	uint64_t frames_ = 0;
	uint64_t boxes_[2] = {}; // by device 2 and 3
	uint64_t bad_ = 0;
	std::string first_bad_;
};

} // namespace qv::test
