// Indications the module sends by itself, and the application's callbacks.

#include "device_fixture.h"
#include "raw_peer.h"

#include <chrono>
#include <mutex>

using namespace qv::test;

namespace {

// Injects indications into the simulated module and checks what the registered callbacks receive.
// The library's reader gathers packets into messages and calls the callbacks off the test's
// thread, so they record what they see in structs guarded by a mutex, reached through the param
// pointer. Events::deliver() makes this testable by ending each batch with a marker and waiting
// for its printed line. Later tests split messages into packets, leave some out or put stray bytes
// between them. A recorder must be unregistered before it goes out of scope, as the library holds
// a plain pointer to it.
std::vector<uint8_t> indication(uint16_t type, uint32_t arg, const std::vector<uint8_t> &payload)
{
	return packet_bytes(SPP_KIND_IND, 0, type, arg, payload);
}

// What the callbacks saw, copied while they ran.
struct Seen {
	std::mutex lock;
	std::vector<qv_frame> frames;
	// The payload bytes, copied during the call. An entry in frames keeps only the data pointer,
	// so tests compare contents here.
	std::vector<std::vector<uint8_t>> frame_data;
	std::vector<std::pair<int, std::vector<uint8_t>>> boxes; // device, first bytes
	std::vector<void *> params;

	static void on_frame(const qv_frame *f, void *param)
	{
		auto *s = static_cast<Seen *>(param);
		std::lock_guard l(s->lock);
		s->frames.push_back(*f);
		s->frame_data.emplace_back(f->data, f->data + f->size);
		s->params.push_back(param);
	}
	// The callback's signature carries no device number, so each instantiation stamps its own. It
	// gets no length either and reads four bytes, so an injected box payload must have at least
	// four.
	template <int Device>
	static void on_box(const uint8_t *data, void *param)
	{
		auto *s = static_cast<Seen *>(param);
		std::lock_guard l(s->lock);
		s->boxes.emplace_back(Device, std::vector<uint8_t>(data, data + 4));
		s->params.push_back(param);
	}
	// Taking the lock orders everything the callbacks stored before this
	// thread's reads.
	void settle() { std::lock_guard l(lock); }
	// For tests that poll for a callback instead of waiting for a marker.
	size_t count()
	{
		std::lock_guard l(lock);
		return frames.size() + boxes.size();
	}
};

class Events : public Device
{
protected:
	// Unregisters while seen still exists. The box-data and marker callbacks are not covered here,
	// so a test that sets one has to clear it itself.
	void TearDown() override
	{
		qv_register_video_frame_cb(nullptr, nullptr);
		qv_register_box_device_cb(nullptr, nullptr);
		qv_register_second_box_device_cb(nullptr, nullptr);
		Device::TearDown();
	}
	// Sends the indications, then a marker, and waits for the marker's line:
	// everything before it has been dispatched by then.
	void deliver(const std::vector<std::vector<uint8_t>> &inds, StdoutCapture &out)
	{
		// Counts the lines already there, so that one capture serves several calls: the second
		// call waits for the second line. A marker among inds would satisfy the wait too early.
		size_t markers = out.count("--------------------adsada-------\n");
		for (const auto &i : inds)
			module->inject(i);
		module->inject(indication(QV_IND_MARKER, 0, {}));
		// A failed ASSERT leaves only this function; the calling test goes on.
		ASSERT_TRUE(out.wait_for("--------------------adsada-------\n", markers + 1));
		seen.settle();
	}
	Seen seen;
};

} // namespace

// The arg holds the width in its upper 16 bits and the height in its lower: 0x0280 is 640 and
// 0x01E0 is 480. The stride is the payload size divided by the height, 614400 / 480 = 1280.
TEST_F(Events, VideoFrameGetsItsSizesFromArgAndPayload)
{
	EXPECT_EQ(qv_register_video_frame_cb(Seen::on_frame, &seen), 0);
	std::vector<uint8_t> big(614400);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = uint8_t(i * 3);
	StdoutCapture out;
	deliver({ indication(1, 0x028001E0, big), indication(1, 10, std::vector<uint8_t>(1001, 7)),
	          indication(1, 0x02800000, big), indication(1, 0, big), indication(1, 5, {}) },
	        out);
	// Five are sent and three arrive: the two with height 0, which would leave no divisor for the
	// stride, are dropped. Width 0 and an empty payload are both let through.
	ASSERT_EQ(seen.frames.size(), 3u);
	const auto &f = seen.frames[0];
	EXPECT_EQ(f.width, 640);
	EXPECT_EQ(f.height, 480);
	EXPECT_EQ(f.stride, 1280);
	EXPECT_EQ(f.size, 614400);
	EXPECT_EQ(f.extra, 0);
	EXPECT_EQ(seen.frame_data[0], big);
	EXPECT_EQ(seen.frames[1].width, 0);
	EXPECT_EQ(seen.frames[1].height, 10);
	// 1001 / 10, rounded down.
	EXPECT_EQ(seen.frames[1].stride, 100);
	EXPECT_EQ(seen.frames[2].size, 0);
	EXPECT_EQ(seen.frames[2].stride, 0);
	EXPECT_EQ(seen.params, (std::vector<void *>(3, &seen)));
}

TEST_F(Events, BoxDevicesReachTheirOwnCallbacks)
{
	qv_register_box_device_cb(Seen::on_box<2>, &seen);
	qv_register_second_box_device_cb(Seen::on_box<3>, &seen);
	StdoutCapture out;
	deliver({ indication(2, 0, { 1, 2, 3, 4 }), indication(3, 0, { 5, 6, 7, 8 }) }, out);
	ASSERT_EQ(seen.boxes.size(), 2u);
	EXPECT_EQ(seen.boxes[0], (std::pair<int, std::vector<uint8_t>>{ 2, { 1, 2, 3, 4 } }));
	EXPECT_EQ(seen.boxes[1], (std::pair<int, std::vector<uint8_t>>{ 3, { 5, 6, 7, 8 } }));
}

// Types 1 to 3 have no callback here, and 0 and 5 are types the library does not know. Comparing
// the whole output, not just searching it, shows that none of them prints a line.
TEST_F(Events, UnregisteredAndUnknownIndicationsAreDroppedSilently)
{
	StdoutCapture out;
	deliver({ indication(1, 0x00100010, std::vector<uint8_t>(512)),
	          indication(2, 0, { 1, 2, 3, 4 }), indication(3, 0, { 1, 2, 3, 4 }),
	          indication(0, 0, {}), indication(5, 9, { 1 }) },
	        out);
	EXPECT_EQ(out.text(), "--------------------adsada-------\n");
}

TEST_F(Events, NullRegistrationStopsDeliveriesAndReRegistrationSwapsTheParam)
{
	Seen other;
	qv_register_box_device_cb(Seen::on_box<2>, &seen);
	StdoutCapture out;
	deliver({ indication(2, 0, { 1, 0, 0, 0 }) }, out);
	qv_register_box_device_cb(Seen::on_box<2>, &other);
	deliver({ indication(2, 0, { 2, 0, 0, 0 }) }, out);
	// A null callback unregisters even when the param is not null.
	qv_register_box_device_cb(nullptr, &other);
	deliver({ indication(2, 0, { 3, 0, 0, 0 }) }, out);
	// deliver() settles only seen, so this recorder needs its own lock before it is read.
	other.settle();
	EXPECT_EQ(seen.boxes.size(), 1u);
	ASSERT_EQ(other.boxes.size(), 1u);
	EXPECT_EQ(other.boxes[0].second[0], 2);
}

TEST_F(Events, VideoStreamDeliversIntactFramesAndBoxesInOrder)
{
	qv_camera_config c{ 160, 120, 200, 1 };
	StdoutCapture out;
	ASSERT_EQ(qv_set_camera_config(&c), 0);
	struct Stream {
		std::mutex lock;
		int frames = 0, bad_frames = 0, boxes = 0, bad_boxes = 0;
	} stream;
	qv_register_video_frame_cb(
	    [](const qv_frame *f, void *p) {
		    auto *s = static_cast<Stream *>(p);
		    std::lock_guard l(s->lock);
		    // The expected picture is computed from the number of frames seen so far, so a lost,
		    // repeated or swapped frame is compared with the wrong one and counted as bad.
		    auto expected = qv::sim::test_pattern(160, 120, s->frames);
		    // Mismatches are counted here and checked at the end. The size is compared before
		    // std::equal, which would otherwise read past a frame that is too short.
		    s->bad_frames += f->width != 160 || f->height != 120 || f->stride != 320 ||
		                     f->size != int32_t(expected.size()) ||
		                     !std::equal(expected.begin(), expected.end(), f->data);
		    s->frames++;
	    },
	    &stream);
	qv_register_box_device_cb(
	    [](const uint8_t *data, void *p) {
		    auto *s = static_cast<Stream *>(p);
		    std::lock_guard l(s->lock);
		    // The callback gets no length, so the decoder is given the largest payload size as its
		    // bound. A failed decode leaves boxes empty, and the test for that comes before it is
		    // dereferenced.
		    auto boxes = qv::sim::decode_boxes(data, qv::sim::kBoxPayloadMax);
		    s->bad_boxes += !boxes || boxes->device != 2 ||
		                    *boxes != qv::sim::make_boxes(2, s->boxes, 160, 120);
		    s->boxes++;
	    },
	    &stream);
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	// Takes the lock anew for each poll, so the callbacks can run in between.
	EXPECT_TRUE(wait_until([&] {
		std::lock_guard l(stream.lock);
		return stream.frames >= 20 && stream.boxes >= 20;
	}));
	ASSERT_EQ(qv_stop_camera(), 0);
	std::lock_guard l(stream.lock);
	EXPECT_EQ(stream.bad_frames, 0);
	EXPECT_EQ(stream.bad_boxes, 0);
	EXPECT_TRUE(out.contains("--------------------adsada-------\n"));
}

TEST(EventsBeforeConnecting, RegistrationNeedsNoConnection)
{
	EXPECT_EQ(qv_register_video_frame_cb(nullptr, nullptr), 0);
	EXPECT_EQ(qv_register_box_device_cb(Seen::on_box<2>, nullptr), 0);
	// With a null callback the param is just a value that nothing reads, so any pointer will do.
	EXPECT_EQ(qv_register_second_box_device_cb(nullptr, reinterpret_cast<void *>(1)), 0);
	EXPECT_EQ(qv_register_upload_progress_cb(nullptr, nullptr), 0);
	qv_register_box_device_cb(nullptr, nullptr);
}

// Builds its own link instead of using the Device fixture, because the registration has to come
// before qv_init().
TEST(EventsBeforeConnecting, CallbackRegisteredBeforeInitGetsTheFirstIndication)
{
	Seen seen;
	qv_register_box_device_cb(Seen::on_box<2>, &seen);
	qv::sim::SocketLink link;
	qv::sim::Module module(link.module());
	qv::Link seam{ [] { return 0; }, [] { return 0; }, link.host() };
	qv::set_link(&seam);
	StdoutCapture out;
	ASSERT_EQ(qv_init(), 0);
	module.inject(indication(2, 0, { 9, 9, 9, 9 }));
	EXPECT_TRUE(wait_until([&] { return seen.count() == 1; }));
	// The callback goes first, then the connection, then the link, all before the locals they
	// point to are destroyed.
	qv_register_box_device_cb(nullptr, nullptr);
	qv_uninit();
	qv::set_link(nullptr);
}

namespace {

// Frames of the stand-in's video at one size, as the callback saw them.
struct WholeFrames {
	std::mutex lock;
	int width, height;
	int frames = 0, bad = 0;

	static void on_frame(const qv_frame *f, void *p)
	{
		auto *s = static_cast<WholeFrames *>(p);
		std::lock_guard l(s->lock);
		auto expected = qv::sim::test_pattern(s->width, s->height, s->frames);
		s->bad += f->width != s->width || f->height != s->height ||
		          f->stride != 2 * s->width || f->size != int32_t(expected.size()) ||
		          !std::equal(expected.begin(), expected.end(), f->data);
		s->frames++;
	}
};

class VideoSize : public Events, public testing::WithParamInterface<std::pair<int, int>>
{};

} // namespace

// At two bytes per pixel, 640x480 is 614400 bytes and fits into one packet. 1280x960 is 2457600
// and 1920x1080 is 4147200, both above the 2 MiB a packet holds, so these frames have to be
// gathered from several packets.
TEST_P(VideoSize, EachFrameReachesTheCallbackWholeInOneCall)
{
	auto [width, height] = GetParam();
	WholeFrames whole{ {}, width, height };
	qv_camera_config c{ width, height, 30, 1 };
	StdoutCapture out;
	ASSERT_EQ(qv_set_camera_config(&c), 0);
	qv_register_video_frame_cb(WholeFrames::on_frame, &whole);
	ASSERT_EQ(qv_start_camera(), 0);
	ASSERT_EQ(qv_start_camera_video(), 0);
	EXPECT_TRUE(wait_until([&] {
		std::lock_guard l(whole.lock);
		return whole.frames >= 3;
	}, std::chrono::seconds(30)));
	ASSERT_EQ(qv_stop_camera(), 0);
	// Must come before the lock is taken: the registration waits for a running callback to finish,
	// and that callback needs the same lock.
	qv_register_video_frame_cb(nullptr, nullptr);
	std::lock_guard l(whole.lock);
	EXPECT_EQ(whole.bad, 0) << "of " << whole.frames << " frames";
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoSize,
                         testing::Values(std::pair{ 640, 480 }, std::pair{ 1280, 960 },
                                         std::pair{ 1920, 1080 }),
                         [](const auto &info) {
	                         return std::to_string(info.param.first) + "x" +
	                                std::to_string(info.param.second);
                         });

namespace {

// The packets of one message of type and arg: payload cut after each of the
// given sizes, every packet but the last flagged "more".
std::vector<uint8_t> message_packets(uint16_t type, uint32_t arg, const std::vector<uint8_t> &payload,
                                     std::vector<size_t> cuts)
{
	std::vector<uint8_t> bytes;
	size_t at = 0;
	// The cuts are offsets from the start of the payload, in ascending order, not lengths. For
	// 3000 bytes, { 1000, 1001, 2500 } gives packets of 1000, 1, 1499 and 500 bytes. Adding the
	// end supplies the last piece, so an empty list gives a single packet.
	cuts.push_back(payload.size());
	for (size_t i = 0; i < cuts.size(); i++) {
		std::vector<uint8_t> part(payload.begin() + at, payload.begin() + cuts[i]);
		auto p = packet_bytes(SPP_KIND_IND, i + 1 < cuts.size(), type, arg, part);
		bytes.insert(bytes.end(), p.begin(), p.end());
		at = cuts[i];
	}
	return bytes;
}

// i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so byte 256 is 1
// where byte 0 is 0, and a piece put in the wrong place shows.
std::vector<uint8_t> counting(size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = uint8_t(i * 7 + i / 251);
	return v;
}

struct Extras {
	std::mutex lock;
	std::vector<std::pair<int, std::vector<uint8_t>>> box_data;
	std::vector<uint32_t> markers;

	// Unlike the box callback this one is told the size, so the whole payload can be kept.
	static void on_box_data(int device, const uint8_t *data, uint32_t size, void *p)
	{
		auto *s = static_cast<Extras *>(p);
		std::lock_guard l(s->lock);
		s->box_data.emplace_back(device, std::vector<uint8_t>(data, data + size));
	}
	static void on_marker(uint32_t arg, void *p)
	{
		auto *s = static_cast<Extras *>(p);
		std::lock_guard l(s->lock);
		s->markers.push_back(arg);
	}
};

} // namespace

// The frame comes in four packets, the first box message in two (32 and 68 bytes) and the second
// in one. The box-data callback gets each message whole and numbers the devices 1 and 2, whereas
// the indication types are 2 and 3.
TEST_F(Events, MessagesOfSeveralPacketsAreGatheredOnceWhole)
{
	Extras extras;
	qv_register_video_frame_cb(Seen::on_frame, &seen);
	qv_register_box_device_cb(Seen::on_box<2>, &seen);
	qv_register_box_data_cb(Extras::on_box_data, &extras);
	const auto frame = counting(3000);
	const auto box = counting(100);
	const auto second = counting(40);
	StdoutCapture out;
	deliver({ message_packets(QV_IND_VIDEO_FRAME, 0x0064000A, frame, { 1000, 1001, 2500 }),
	          message_packets(QV_IND_BOX_DEVICE, 0, box, { 32 }),
	          message_packets(QV_IND_SECOND_BOX_DEVICE, 0, second, {}) },
	        out);
	qv_register_box_data_cb(nullptr, nullptr);

	ASSERT_EQ(seen.frames.size(), 1u);
	EXPECT_EQ(seen.frames[0].width, 100);
	EXPECT_EQ(seen.frames[0].height, 10);
	EXPECT_EQ(seen.frames[0].stride, 300);
	EXPECT_EQ(seen.frame_data[0], frame);
	// The box callback stays one call per packet.
	EXPECT_EQ(seen.boxes.size(), 2u);
	// deliver() settled only seen; this lock does the same for extras.
	std::lock_guard l(extras.lock);
	ASSERT_EQ(extras.box_data.size(), 2u);
	EXPECT_EQ(extras.box_data[0], (std::pair{ 1, box }));
	EXPECT_EQ(extras.box_data[1], (std::pair{ 2, second }));
}

TEST_F(Events, IncompleteAndOversizedFramesAreDroppedWholeWithOneLine)
{
	qv_register_video_frame_cb(Seen::on_frame, &seen);
	const auto part = counting(1000);
	// A frame whose last packet never comes: the next frame starts with a
	// packet of another message type in between.
	auto broken = packet_bytes(SPP_KIND_IND, 1, QV_IND_VIDEO_FRAME, 0x0064000A, part);
	auto box = packet_bytes(SPP_KIND_IND, 0, QV_IND_BOX_DEVICE, 0, { 1, 2, 3, 4 });
	auto whole = message_packets(QV_IND_VIDEO_FRAME, 0x0064000A, counting(2000), { 1000 });
	StdoutCapture out;
	deliver({ broken, box, whole }, out);
	ASSERT_EQ(seen.frames.size(), 1u);
	// Just the 2000 bytes of the second frame, without the 1000 left over from the broken one.
	EXPECT_EQ(seen.frame_data[0], counting(2000));
	EXPECT_EQ(out.count("incomplete video frame dropped\n"), 1u);

	// 33 full packets: one more than 64 MiB.
	std::vector<uint8_t> full(SPP_MAX_DATA, 5);
	std::vector<std::vector<uint8_t>> huge;
	// The first 32 packets are flagged "more" and add up to exactly 64 MiB; the last carries the
	// single byte that exceeds the limit.
	for (int i = 0; i < 33; i++)
		huge.push_back(packet_bytes(SPP_KIND_IND, i < 32, QV_IND_VIDEO_FRAME, 0x0064000A,
		                            i < 32 ? full : std::vector<uint8_t>{ 1 }));
	// A normal frame right after the oversized one shows that the drop ends with that message.
	huge.push_back(whole);
	deliver(huge, out);
	EXPECT_EQ(seen.frames.size(), 2u);
	EXPECT_EQ(out.count("video frame larger than 67108864 bytes dropped\n"), 1u);
}

// Bytes lost mid-frame (discarded while the reader was out of step): what
// follows may be the frame's rest, which must not pass for a whole frame.
TEST_F(Events, TheMessageAfterLostBytesIsDroppedNotDeliveredShort)
{
	qv_register_video_frame_cb(Seen::on_frame, &seen);
	const auto frame = counting(3000);
	const auto whole = message_packets(QV_IND_VIDEO_FRAME, 0x0064000A, frame, {});
	StdoutCapture out;
	deliver({ whole }, out);
	ASSERT_EQ(seen.frames.size(), 1u);

	// Of a frame in three packets, the first is lost; then of another,
	// all but the last.
	const auto parts = message_packets(QV_IND_VIDEO_FRAME, 0x0064000A, frame, { 1000, 2000 });
	const size_t first_packet = SPP_HEADER_SIZE + 1000;
	const size_t last_packet = SPP_HEADER_SIZE + 1000;
	// Not a packet, so the reader has to skip these bytes to find the next header.
	const std::vector<uint8_t> lost(37, 0x55);
	// Packets two and three of the frame, which on their own look like a complete message of 2000
	// bytes. The tail below is packet three alone, which looks like one of 1000.
	const std::vector<uint8_t> rest(parts.begin() + first_packet, parts.end());
	const std::vector<uint8_t> tail(parts.end() - last_packet, parts.end());
	deliver({ lost, rest, whole, lost, tail, whole }, out);
	// One frame from the first delivery and the two sent whole here. The rest and the tail are
	// each dropped as one message, hence two lines although they hold three packets.
	ASSERT_EQ(seen.frames.size(), 3u);
	for (size_t i = 0; i < seen.frames.size(); i++)
		EXPECT_EQ(seen.frame_data[i], frame) << i;
	EXPECT_EQ(out.count("video frame after lost bytes dropped\n"), 2u);
}

TEST_F(Events, MarkerReachesItsCallbackWithItsArgAndStillPrintsItsLine)
{
	Extras extras;
	qv_register_marker_cb(Extras::on_marker, &extras);
	StdoutCapture out;
	deliver({ indication(QV_IND_MARKER, 77, { 9 }) }, out);
	// deliver() waits for one line, but this test sends a marker of its own:
	// wait for both calls before the registration ends.
	EXPECT_TRUE(wait_until([&] {
		std::lock_guard l(extras.lock);
		return extras.markers.size() == 2;
	}));
	qv_register_marker_cb(nullptr, nullptr);
	std::lock_guard l(extras.lock);
	// 77 is this test's own marker and 0 the one deliver() adds. The payload byte 9 is not passed
	// to the callback.
	EXPECT_EQ(extras.markers, (std::vector<uint32_t>{ 77, 0 }));
	EXPECT_EQ(out.count("--------------------adsada-------\n"), 2u);
}
