// The camera module's side of every exchange, played over any byte transport
// (a qv_spp_io). The library under test talks to it as to the real module.
//
// Normal behaviour, by request (message types and records are those of qv.h;
// an answer is a RSP with the request's msg_type):
//
//   ping (50)              empty answer, arg 0
//   version (51)           12 bytes: {kFirmwareVersion, kHardwareRevision,
//                          kSerialNumber} unless set_version() changed them
//   set config (52)        16-byte qv_camera_config; remembered when valid
//                          (see valid_config), answer arg 0, else kBadLength /
//                          kBadConfig and the old configuration stays
//   get config (53)        16 bytes, the current configuration; at start
//                          640 x 480, 30 fps, id 1
//   self-test (65)         12-byte qv_hw_test, all 0 (passed) unless set
//   camera (0)             arg 1 starts, arg 0 stops the camera; stopping also
//                          stops the video. Other args: kBadArg
//   video (2)              arg 1 starts the video stream; kCameraOff when the
//                          camera is off, kBadArg for another arg
//   blob parms (61),       count in arg, count x 16 bytes of entries; kept
//   mean/std (66)          when the length matches (answer 0), else kBadLength
//                          and the previous entries stay
//   box entries (62)       the same, but never answered
//   frame info (58, arg 0) 20-byte qv_frame_info {width, height, 2 x width,
//                          2 x width x height, 0}
//   frame data (58, 0xFFFF) the test pattern of the configured size
//   upload (56, 57, 60)    announcement (arg -1, 4-byte size) answered 0, or
//                          kBadLength for another payload; chunks (arg =
//                          offset) are not answered; closing (arg -2, 4-byte
//                          checksum) is answered with the verdict in arg (see
//                          Status). Each message type has its own upload.
//   any other type         empty answer, arg kUnknownMessage
//
// Requests that arrive as several packets (`more` set on all but the last)
// are gathered into one message first, up to kMaxMessage bytes.
//
// While the video is on, every 1/fps seconds the module sends, in this order:
// a video frame (indication 1, arg = width << 16 | height, payload the test
// pattern with the frame's sequence number), a box payload for each box device
// (indications 2 and 3, layout below, same sequence number), and, on every
// fps-th frame starting with the first, a marker (indication 4, arg the
// sequence number, no payload). The sequence restarts at 0 with each video
// start. A payload larger than SPP_MAX_DATA goes as several packets, like
// every message the module sends.
//
// Every packet the module sends goes out in transfers (one transport write
// each, so one USB transfer each) as the transfer layout says; by default
// the header is one and the payload another (see TransferLayout).
//
// Threads: one reader (reads, records, handles requests) and one sender
// (writes answers in arrival order, each when its delay has passed, and the
// video stream). Every write of the module goes through one lock, so packets
// never interleave. All public functions are thread-safe and may be called
// while the module serves.
#pragma once

#include "qv.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace qv::sim {

// Answer args for refused requests and upload verdicts. 0 is success.
enum Status : uint32_t {
	kOk = 0,
	kBadArg = 1,         // the request's arg is not one the message takes
	kBadLength = 2,      // the payload length is not what the message takes
	kCameraOff = 3,      // video start while the camera is off
	kBadConfig = 4,      // configuration out of range (see valid_config)
	kUnknownMessage = 5, // a message type the module does not know
	// Verdicts of an upload's closing request, checked in this order:
	kUploadNotAnnounced = 16, // no announcement came before the closing request
	kUploadGap = 17,          // a chunk's offset was not where the previous ended
	kUploadSizeMismatch = 18, // bytes received differ from the announced size
	kUploadBadChecksum = 19,  // the checksum differs from the received bytes'
};

constexpr int32_t kFirmwareVersion = 0x00010200; // 1.2.0
constexpr int32_t kHardwareRevision = 3;
constexpr int32_t kSerialNumber = 0x51560001;

// Largest request the module gathers; the excess of a longer one is counted
// but not kept, so its length check fails.
constexpr uint32_t kMaxMessage = 64u << 20;
// Largest frame the configuration may ask for, in bytes.
constexpr uint32_t kMaxFrameBytes = 64u << 20;
constexpr int32_t kMaxFps = 1000;

// A configuration the module accepts: width and height 1 to 0xFFFF (they
// travel in 16 bits of a video frame's arg), 2 x width x height at most
// kMaxFrameBytes, fps 1 to kMaxFps; any id.
bool valid_config(const qv_camera_config &c);

// The default configuration: 640 x 480, 30 fps, id 1.
qv_camera_config default_config();

// The frame in YUYV 4:2:2 (Y0 U Y1 V per pixel pair, stride 2 x width, no
// padding): eight colour bars, shifted right by `sequence` pixels, with the
// luma of every pixel raised by (x + y + sequence) mod 16 so that rows and
// columns differ. Frame data (58) answers use sequence 0. Deterministic; an
// odd width ends with a half pair (Y U).
std::vector<uint8_t> test_pattern(int width, int height, uint32_t sequence = 0);

// The upload checksum (the library's calculate_checksum) of bytes that come
// in pieces: add() may be called with any split of the bytes; value() is the
// checksum of everything added.
class Checksum
{
public:
	void add(const uint8_t *data, size_t size);
	uint32_t value() const;
	// Adds the checksum of the bytes that follow those added so far, when
	// they were summed on their own: exact when this holds a whole number
	// of words; otherwise false and nothing is changed.
	bool merge(const Checksum &next);

private:
	uint32_t sum_ = 0;
	uint8_t tail_[4] = {}; // the bytes of a word not yet complete
	size_t tail_size_ = 0; // 0 to 3 between calls
};
// The upload checksum of bytes of any length.
uint32_t checksum_of(std::span<const uint8_t> bytes);

// Box-device payload (indications 2 and 3), little-endian 32-bit words:
//
//   offset 0   kBoxMagic ("QVBX")
//   offset 4   device: 2 for the box device, 3 for the second box device
//   offset 8   sequence: the video frame the boxes belong to
//   offset 12  count: 0 to kMaxBoxes
//   offset 16  count boxes of 16 bytes: int32 x, y, w, h
//   then       sum: Checksum of every byte before it
//
// Size 20 + 16 x count. count is sequence mod (kMaxBoxes + 1); box i lies
// inside the frame, derived from the device, sequence and i.
constexpr uint32_t kBoxMagic = 0x58425651;
constexpr uint32_t kMaxBoxes = 16;
constexpr size_t kBoxHeaderSize = 16;
constexpr size_t kBoxPayloadMax = kBoxHeaderSize + kMaxBoxes * 16 + 4;

struct Box {
	int32_t x, y, w, h;
	bool operator==(const Box &) const = default;
};

struct BoxPayload {
	uint32_t device = 0;
	uint32_t sequence = 0;
	std::vector<Box> boxes;
	bool operator==(const BoxPayload &) const = default;
};

// What the module sends for device 2 or 3 at frame `sequence` of a frame of
// width x height.
BoxPayload make_boxes(uint32_t device, uint32_t sequence, int width, int height);
std::vector<uint8_t> encode_boxes(const BoxPayload &p);
// Decodes a payload from at most `available` bytes at data (a box callback
// does not learn the size: pass what is known to be readable). Null when the
// magic, the count, the size or the sum is wrong.
std::optional<BoxPayload> decode_boxes(const uint8_t *data, size_t available);

// Payload bytes: a window of a shared buffer, so that a frame is cut into
// packets and cached without copies. Built from a vector implicitly.
class Bytes
{
public:
	Bytes() = default;
	Bytes(std::vector<uint8_t> bytes);
	Bytes(std::shared_ptr<const std::vector<uint8_t>> buffer, size_t offset, size_t size);
	const uint8_t *data() const { return buffer_ ? buffer_->data() + offset_ : nullptr; }
	size_t size() const { return size_; }
	std::span<const uint8_t> span() const { return { data(), size_ }; }
	Bytes window(size_t offset, size_t size) const; // clipped to this window

private:
	std::shared_ptr<const std::vector<uint8_t>> buffer_;
	size_t offset_ = 0;
	size_t size_ = 0;
};

// One packet the module writes. The header is built with qv::build_header;
// reserved_flags (masked to bits 1-5 of byte 1) and reserved (bytes 4-5) are
// then set, and the checksum made valid again.
struct OutPacket {
	uint8_t kind = SPP_KIND_RSP;
	bool more = false;
	uint16_t msg_type = 0;
	uint32_t arg = 0;
	uint8_t reserved_flags = 0;
	uint16_t reserved = 0;
	std::vector<uint8_t> garbage_before{}; // raw bytes written before the header
	Bytes payload{};
};

// How each packet the module sends, answers and indications alike, is cut
// into transport writes (on USB, each write is one transfer). Bytes written
// before a header (OutPacket::garbage_before, Module::inject) are writes of
// their own.
struct TransferLayout {
	// The header and the payload's first piece in one write.
	bool header_with_payload = false;
	// Offsets into every payload, in increasing order, where a new write
	// starts; those at 0 or at and past the payload's end are ignored.
	std::vector<uint32_t> payload_splits{};
};

// The whole answer to one request: written `delay` after the request arrived
// (and after every earlier answer). No packets: nothing is sent.
struct Reply {
	std::chrono::milliseconds delay{ 0 };
	std::vector<OutPacket> packets{};
};

// A RSP message cut into packets of at most SPP_MAX_DATA bytes, `more` on all
// but the last; an empty payload is one packet.
Reply make_reply(uint16_t msg_type, uint32_t arg, Bytes payload);

// One request as the module handles it, all its packets gathered.
struct Request {
	uint16_t msg_type;
	uint32_t arg;
	std::span<const uint8_t> payload; // the bytes kept, at most kMaxMessage
	uint64_t size;                    // every payload byte that came
	bool complete() const { return payload.size() == size; }
};

// A change to the module's answers. The first rule that matches a request
// and has uses left is applied to its answer and uses one. A rule may change
// several things at once; they apply in the order of the fields.
struct Rule {
	static constexpr int kAlways = -1;

	uint16_t msg_type = 0;
	std::optional<uint32_t> request_arg{}; // only requests with this arg
	int uses = 1;                          // kAlways: every matching request

	bool drop = false;   // send nothing
	bool answer = false; // answer a request that normally has none
	std::chrono::milliseconds delay{ 0 };
	std::optional<std::vector<uint8_t>> payload{}; // replaces the payload
	std::optional<uint32_t> payload_size{};        // truncates, or pads with 0xA5
	std::optional<uint32_t> arg{};                 // replaces the answer's arg
	// Packet boundaries, offsets into the payload in increasing order; the
	// payload is cut there and nowhere else (no SPP_MAX_DATA fragmenting).
	std::vector<uint32_t> split_at{};
	std::vector<uint8_t> garbage_before{}; // before the first packet
	uint8_t reserved_flags = 0;            // on every packet
	uint16_t reserved = 0;                 // on every packet
};

// Supplies the whole answer to a request. `normal` is what the module would
// send (null for a request that is not answered); the module's state has
// already been updated. Return nullopt to fall back to the rules and the
// normal answer. Runs on the module's reader thread; it must not call
// wait_received() and must return promptly.
using Responder = std::function<std::optional<Reply>(const Request &req, const Reply *normal)>;

// One packet the module received.
struct Received {
	uint8_t kind;
	uint8_t flags;     // byte 1 of the header: more, reserved bits, kind
	uint16_t reserved; // bytes 4-5
	uint16_t msg_type;
	uint32_t arg;
	uint32_t size;             // payload bytes
	uint32_t sum;              // Checksum of the whole payload
	std::vector<uint8_t> head; // the first record_limit payload bytes
	bool more() const { return flags & SPP_FLAG_MORE; }
};
using Record = std::vector<Received>;
// The recorder keeps the latest kMaxRecords packets.
constexpr size_t kMaxRecords = 1 << 16;

// A finished upload: what its closing request found.
struct UploadResult {
	uint16_t msg_type;
	uint32_t announced;
	uint64_t received;
	uint32_t computed_sum;
	uint32_t claimed_sum;
	uint32_t verdict;
};

// Counters of what the module did, for tests.
struct Stats {
	uint64_t discarded_bytes = 0; // skipped while looking for a header
	uint64_t indications[5] = {}; // sent, by indication type 1 to 4
	uint64_t answers = 0;         // answer messages sent
	uint64_t write_errors = 0;    // messages the transport refused
	bool operator==(const Stats &) const = default;
};

class Module
{
public:
	// Starts serving over io; a record without both functions serves nothing.
	explicit Module(const qv_spp_io &io);
	// Stops both threads within about one transport time-out (100 ms).
	~Module();
	Module(const Module &) = delete;
	Module &operator=(const Module &) = delete;

	// ---- Scripting
	void add_rule(const Rule &rule);
	void clear_rules();
	void set_responder(Responder responder); // null removes it
	// Applies to every packet written from now on.
	void set_transfer_layout(TransferLayout layout);
	// Writes raw bytes from the calling thread, between two packets of the
	// module's; returns once they are written (or the module stops).
	void inject(std::span<const uint8_t> bytes);
	// Acts as an unplugged module: reads nothing and writes nothing more
	// once it returns; queued answers are dropped and the video stops.
	// Permanent. The other half of an unplug is the transport's own failure.
	void vanish();

	// ---- State
	qv_camera_config config() const;
	// Takes c as a host's set-config request would; false (and no change)
	// unless valid_config(c).
	bool set_camera_config(const qv_camera_config &c);
	bool camera_on() const;
	bool video_on() const;
	void set_version(const qv_version_info &v);
	void set_hw_test(const qv_hw_test &t);
	// The kept entries of messages 61, 66 and 62 (count x 16 bytes each).
	std::vector<uint8_t> blob_parms() const;
	std::vector<uint8_t> mean_std() const;
	std::vector<uint8_t> boxes() const;
	std::vector<UploadResult> uploads() const;
	Stats stats() const;

	// ---- Recorder
	// Every packet is recorded before it is handled: once a request's
	// answer has arrived, the record holds the request.
	// Payload bytes kept per received packet (default 4096).
	void set_record_limit(size_t bytes);
	Record received() const;
	void clear_received();
	// Waits until pred holds over what has been received, or the timeout
	// passes; returns pred's last value.
	bool wait_received(const std::function<bool(const Record &)> &pred,
	                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
	// What the module answers before any script: the arg and the payload.
	struct Answer {
		uint32_t arg = kOk;
		Bytes payload;
	};
	struct Upload {
		bool contiguous = true;
		uint32_t size = 0;
		uint64_t received = 0;
		Checksum sum;
	};
	struct Queued {
		std::chrono::steady_clock::time_point due;
		Reply reply;
	};

	void read_loop();
	int read_some(uint8_t *buf, uint32_t size);
	void on_packet(const spp_header &h, const uint8_t *data, const Checksum &sum);
	void record(const spp_header &h, const uint8_t *data, const Checksum &sum);
	void handle(const Request &req, const Checksum *sum);
	std::optional<Answer> normal_answer(const Request &req, const Checksum *sum);
	std::optional<Answer> camera(const Request &req);
	std::optional<Answer> video(const Request &req);
	std::optional<Answer> set_config(const Request &req);
	std::optional<Answer> frame(const Request &req);
	std::optional<Answer> entries(const Request &req, std::vector<uint8_t> &keep);
	std::optional<Answer> upload(const Request &req, const Checksum *sum);
	std::optional<Reply> scripted(const Request &req, const std::optional<Answer> &normal);
	void enqueue(Reply reply);

	void send_loop();
	void send_video_frame(uint32_t sequence, const qv_camera_config &c);
	void write_reply(const Reply &reply, uint64_t *sent);
	bool write_packet(const OutPacket &p);
	bool write_payload(const uint8_t *header, std::span<const uint8_t> payload);
	bool write_all(const uint8_t *buf, size_t size);
	bool stopping() const { return stop_.load() || vanished_.load(); }

	const qv_spp_io io_;
	std::atomic<bool> stop_{ false };
	std::atomic<bool> vanished_{ false };

	// Reader thread only: the request being gathered from several packets.
	std::optional<spp_header> gathering_;
	std::vector<uint8_t> gathered_;
	uint64_t gathered_size_ = 0;

	// Lock order: write_mu_ before mu_.
	mutable std::mutex mu_; // everything below but write_mu_
	mutable std::condition_variable cv_;
	qv_camera_config config_;
	bool camera_ = false;
	bool video_ = false;
	uint32_t video_sequence_ = 0;
	std::chrono::steady_clock::time_point next_frame_;
	qv_version_info version_;
	qv_hw_test hw_test_{};
	std::vector<uint8_t> blob_parms_, mean_std_, boxes_;
	std::map<uint16_t, Upload> open_uploads_;
	std::vector<UploadResult> uploads_;
	std::vector<Rule> rules_;
	Responder responder_;
	TransferLayout layout_;
	std::deque<Queued> queue_;
	Stats stats_;
	size_t record_limit_ = 4096;
	Record received_;
	// The frame data answer, kept while the configuration stays.
	std::shared_ptr<const std::vector<uint8_t>> frame_cache_;
	int frame_cache_width_ = 0, frame_cache_height_ = 0;

	std::mutex write_mu_; // one message (or raw write) at a time

	std::thread reader_;
	std::thread sender_;
};

} // namespace qv::sim
