/*
 * Checks each video frame and box payload as the library delivers it, using its own counters as
 * the expected sequence numbers. Frame n is compared with test pattern n, and both devices' boxes
 * n must arrive after it and before frame n + 1. The callbacks and counts() share the counters
 * under mu_. Attach before the stream starts: the first frame seen is taken as number 0.
 */
#include "stream_check.h"

#include "capture.h"
#include "module.h"

#include <algorithm>

namespace qv::test {

StreamCheck::~StreamCheck()
{
	// The library holds a pointer to this object while attached. One that was never attached must
	// not clear callbacks registered by another.
	if (attached_)
		detach();
}

void StreamCheck::attach()
{
	attached_ = true;
	qv_register_video_frame_cb(on_frame, this);
	qv_register_box_device_cb(on_box_device, this);
	qv_register_second_box_device_cb(on_second_box_device, this);
}

void StreamCheck::detach()
{
	qv_register_video_frame_cb(nullptr, nullptr);
	qv_register_box_device_cb(nullptr, nullptr);
	qv_register_second_box_device_cb(nullptr, nullptr);
	attached_ = false;
}

StreamCheck::Counts StreamCheck::counts() const
{
	std::lock_guard lock(mu_);
	return { frames_, boxes_[0] + boxes_[1], bad_, first_bad_ };
}

bool StreamCheck::wait_frames(uint64_t n, std::chrono::milliseconds timeout) const
{
	return wait_until([&] { return counts().frames >= n; }, timeout);
}

void StreamCheck::fail(const std::string &what)
{
	// Keeps the first message only, since one lost delivery makes later ones fail too. A single
	// frame can add up to three: one for sizes or pixels and one for each device's boxes.
	if (bad_++ == 0)
		first_bad_ = what;
}

void StreamCheck::on_frame(const qv_frame *f, void *self)
{
	auto *s = static_cast<StreamCheck *>(self);
	std::lock_guard lock(s->mu_);
	// The count before this frame is its number. When frame 3 arrives, each device must have
	// delivered exactly 3 payloads, numbers 0 to 2.
	const uint64_t sequence = s->frames_++;
	const std::string at = "frame " + std::to_string(sequence) + ": ";
	const auto expected =
	    sim::test_pattern(s->width_, s->height_, static_cast<uint32_t>(sequence));
	if (f->width != s->width_ || f->height != s->height_ || f->stride != 2 * s->width_ ||
	    f->extra != 0 || f->size != static_cast<int32_t>(expected.size()))
		s->fail(at + "sizes " + std::to_string(f->width) + "x" + std::to_string(f->height) +
		        " stride " + std::to_string(f->stride) + " size " +
		        std::to_string(f->size));
	else if (!std::equal(expected.begin(), expected.end(), f->data))
		s->fail(at + "pixels differ from the test pattern");
	// The boxes of the previous frame came before this one.
	for (uint32_t d = 0; d < 2; d++)
		if (s->boxes_[d] != sequence)
			s->fail(at + "device " + std::to_string(d + 2) + " had " +
			        std::to_string(s->boxes_[d]) + " box payloads before it");
}

void StreamCheck::on_box(const uint8_t *data, void *self, uint32_t device)
{
	auto *s = static_cast<StreamCheck *>(self);
	std::lock_guard lock(s->mu_);
	// Devices 2 and 3 use slots 0 and 1. Payload n belongs to frame n, which has already raised
	// frames_ to n + 1; any other value means it came early or late.
	const uint64_t sequence = s->boxes_[device - 2]++;
	const std::string at =
	    "boxes " + std::to_string(device) + "/" + std::to_string(sequence) + ": ";
	// The callback does not learn the size; the receive buffer holds at
	// least the largest payload.
	const auto got = sim::decode_boxes(data, sim::kBoxPayloadMax);
	// Decoding is checked first because the later branches read *got.
	if (!got)
		s->fail(at + "does not decode");
	else if (*got !=
	         sim::make_boxes(device, static_cast<uint32_t>(sequence), s->width_, s->height_))
		s->fail(at + "differs (device " + std::to_string(got->device) + ", sequence " +
		        std::to_string(got->sequence) + ")");
	else if (sequence + 1 != s->frames_)
		s->fail(at + "arrived after frame " + std::to_string(s->frames_) + " began");
}

void StreamCheck::on_box_device(const uint8_t *data, void *self)
{
	on_box(data, self, QV_IND_BOX_DEVICE);
}

void StreamCheck::on_second_box_device(const uint8_t *data, void *self)
{
	on_box(data, self, QV_IND_SECOND_BOX_DEVICE);
}

} // namespace qv::test
