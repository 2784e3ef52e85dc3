// The module's transfer layouts: how each packet is cut into transport writes,
// and that the endpoint gets every message whole under each of them.
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv::sim::test {
namespace {

// The module's end of a socket link, noting the length of every write.
class WriteLog
{
public:
	explicit WriteLog(const qv_spp_io &inner) : inner_(inner) {}
	// The ctx pointers refer to this object, so it must stay in place and outlive the module that
	// is given the io.
	qv_spp_io io() { return { read, write, this, this }; }
	std::vector<int> take()
	{
		std::lock_guard lock(mu_);
		// Returns the lengths and empties the log under one lock, so no write is lost or reported
		// twice between two calls.
		return std::exchange(lengths_, {});
	}

private:
	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		const qv_spp_io &in = static_cast<WriteLog *>(ctx)->inner_;
		return in.read_fn(in.read_ctx, buf, len, timeout_ms);
	}
	static int write(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		auto *self = static_cast<WriteLog *>(ctx);
		{
			// The length is noted before the bytes are passed on: once the host has an answer, its
			// writes are already in the log. The lock is released first, so a blocked write does
			// not hold up take().
			std::lock_guard lock(self->mu_);
			self->lengths_.push_back(len);
		}
		return self->inner_.write_fn(self->inner_.write_ctx, buf, len, timeout_ms);
	}

	const qv_spp_io inner_;
	std::mutex mu_;
	std::vector<int> lengths_;
};

// writes lists the expected lengths in order, header included, so they add up to 16 +
// payload_size.
struct LayoutCase {
	const char *name;
	TransferLayout layout;
	uint32_t payload_size;
	std::vector<int> writes; // of one packet with that payload
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
	*os << c.name;
}

class Layouts : public testing::TestWithParam<LayoutCase>
{
protected:
	// The body runs after all members are initialised, so host_ is already set although it is
	// declared last.
	Layouts() { qv_spp_register_ind_cb(host_, Indications::callback, &indications_); }
	~Layouts() override
	{
		link_.cut(-EPIPE);
		qv_spp_uninit(host_);
	}
	Answer ask(uint16_t type, uint32_t arg, std::span<const uint8_t> payload = {})
	{
		Answer a;
		a.payload.resize(64 << 10);
		qv_spp_rsp rsp{ a.payload.data(), static_cast<uint32_t>(a.payload.size()), 0, 0,
			        0 };
		a.result = qv_spp_send_req(host_, type, arg, payload.data(),
		                           static_cast<uint32_t>(payload.size()), 5000, &rsp);
		a.arg = rsp.arg;
		a.payload.resize(rsp.filled);
		return a;
	}

	// The declaration order matters: the log wraps the link's module end, the module writes
	// through the log, and destruction runs the other way round.
	SocketLink link_;
	WriteLog log_{ link_.module() };
	Module module_{ log_.io() };
	Indications indications_;
	qv_spp *host_ = qv_spp_init(&link_.host(), nullptr);
};

TEST_P(Layouts, CutEachPacketAsToldAndTheAnswerArrivesWhole)
{
	const LayoutCase &c = GetParam();
	module_.set_transfer_layout(c.layout);
	const std::vector<uint8_t> payload = letters(c.payload_size);
	// The rule makes the module answer a ping with this payload, which gives one packet of a
	// chosen size.
	module_.add_rule({ .msg_type = QV_MSG_PING, .payload = payload });
	// Drops whatever was logged before, so that the later take() returns the writes of the ping's
	// answer alone.
	log_.take();

	const Answer a = ask(QV_MSG_PING, 0);
	ASSERT_EQ(a.result, 0);
	EXPECT_TRUE(a.payload == payload);
	EXPECT_EQ(log_.take(), c.writes);
}

TEST_P(Layouts, VideoFramesAndBoxPayloadsArriveWhole)
{
	// A frame is 40 * 20 * 2 = 1600 bytes, and at 200 frames a second one is due every 5 ms, so
	// the twelve indications awaited below come quickly.
	constexpr int kWidth = 40, kHeight = 20, kFps = 200;
	module_.set_transfer_layout(GetParam().layout);
	ASSERT_EQ(ask(QV_MSG_SET_CAMERA_CONFIG, 0, words({ kWidth, kHeight, kFps, 1 })).arg, kOk);
	ASSERT_EQ(ask(QV_MSG_CAMERA, 1).arg, kOk);
	ASSERT_EQ(ask(QV_MSG_CAMERA_VIDEO, 1).arg, kOk);
	ASSERT_TRUE(indications_.wait([](const auto &e) { return e.size() >= 12; }));
	// Stopping the camera stops the video too, before the events are examined.
	ASSERT_EQ(ask(QV_MSG_CAMERA, 0).arg, kOk);

	uint32_t frames = 0;
	for (const Indications::Event &e : indications_.events()) {
		if (e.type == QV_IND_VIDEO_FRAME) {
			// The pattern moves with the sequence number, so counting frames from 0 also exposes
			// one that was lost, repeated or out of order.
			EXPECT_TRUE(e.payload == test_pattern(kWidth, kHeight, frames)) << frames;
			frames++;
		} else if (e.type != QV_IND_MARKER) {
			// Whatever is neither a frame nor a marker is taken as boxes. They are rebuilt from
			// the indication's type and its arg, the frame number, and must match exactly.
			auto boxes = decode_boxes(e.payload.data(), e.payload.size());
			ASSERT_TRUE(boxes) << "box payload of frame " << e.arg;
			EXPECT_EQ(*boxes, make_boxes(e.type, e.arg, kWidth, kHeight));
		}
	}
	// Without this the loop could pass having compared few frames or none.
	EXPECT_GE(frames, 3u);
}

// Split offsets count from the start of the payload, even when the header shares the first write:
// with splits at 7 and 520 of 600 bytes the writes are 16 + 7 = 23, 520 - 7 = 513 and 600 - 520 =
// 80. For 1, 513 and 1000 of 1025 they are 16 for the header, then 1, 512, 487 and 25.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layouts,
    testing::Values(
        LayoutCase{ "HeaderAndPayloadApart", {}, 1000, { 16, 1000 } },
        LayoutCase{ "EmptyPayload", {}, 0, { 16 } },
        LayoutCase{ "HeaderWithPayload", { .header_with_payload = true }, 1000, { 1016 } },
        LayoutCase{ "HeaderWithEmptyPayload", { .header_with_payload = true }, 0, { 16 } },
        LayoutCase{ "SplitAtPacketMultiples",
                    { .payload_splits = { 512, 1024 } },
                    1500,
                    { 16, 512, 512, 476 } },
        LayoutCase{ "SplitAtOddOffsets",
                    { .payload_splits = { 1, 513, 1000 } },
                    1025,
                    { 16, 1, 512, 487, 25 } },
        LayoutCase{ "HeaderWithPayloadSplit",
                    { .header_with_payload = true, .payload_splits = { 7, 520 } },
                    600,
                    { 23, 513, 80 } },
        // Offsets at 0, repeated, decreasing or past the end cut nothing.
        LayoutCase{ "SplitsOutOfPlace",
                    { .payload_splits = { 0, 300, 300, 200, 600, 4096 } },
                    600,
                    { 16, 300, 300 } }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qv::sim::test
