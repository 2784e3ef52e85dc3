// Feeds arbitrary byte streams to a real endpoint's reader thread through a
// transport whose behaviour also comes from the input: the size of each read,
// time-outs, failures and reads that claim more than they were asked for.
// A model of the framing (shadow_reader.h) predicts every request and
// indication the endpoint must dispatch; the callbacks compare each dispatch
// with the prediction (type, arg, size, payload bytes, a valid header behind
// it), and nothing predicted may be missing when the input is done.
//
// Input: a sequence of operations, each one byte and its operands.
//   0x00-0x7F  raw bytes: the next op+1 input bytes go into the stream
//   0x80-0x9F  a header: flags (1), msg_type (2), size (2), arg (4), little-
//              endian. op bit 0: data_size = size << 6 (can exceed 0x200000),
//              else size; bit 1: the checksum is off by one; bit 2: a payload
//              of data_size pattern bytes follows (only when the header is
//              one the reader accepts)
//   0xA0-0xBF  reads return at most 1 << (op & 0x1F) bytes from now on
//   0xC0-0xDF  one read times out (returns 0)
//   0xE0-0xEF  one read fails with a negative code
//   0xF0-0xFF  one read claims more bytes than asked (after writing junk
//              into the bytes that were asked for)
// When the input is used up, the transport completes any partial packet with
// zero bytes, so that the endpoint is clean for the next input, and from then
// on times out at once until the next input starts. One endpoint serves every
// input.

#include "qv.h"
#include "shadow_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using namespace qvfuzz;

namespace {

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "fuzz_reader: %s\n", what);
	abort();
}

// The reader thread is the only thread that calls the transport; it marks
// itself on the first call.
thread_local bool t_reader = false;

} // namespace

// The reader pauses after every failed read, as it must with a real module.
// Here the transport fails on purpose many times a second, so the reader's
// pauses return at once; other threads sleep for real.
extern "C" int nanosleep(const struct timespec *req, struct timespec *rem)
{
	if (t_reader)
		return 0;
	return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

namespace {

struct Action {
	enum Kind { kBytes, kTimeout, kFail, kOversize } kind;
	size_t offset = 0; // kBytes: into Feed::stream
	size_t size = 0;
	size_t chunk = 0; // kBytes: largest read
	int value = 0;    // kFail: the code; kOversize: how much more is claimed
};

class Feed
{
public:
	Feed()
	{
		rx_buf_.reset(new uint8_t[SPP_MAX_DATA]);
		qv_spp_io io{ read, write, this, this };
		spp_ = qv_spp_init(&io, rx_buf_.get());
		if (!spp_)
			fail("qv_spp_init failed");
		qv_spp_register_req_cb(spp_, on_req, this);
		qv_spp_register_ind_cb(spp_, on_ind, this);
	}

	void run(const uint8_t *data, size_t size)
	{
		std::unique_lock lock(mu_);
		decode(data, size);
		next_ = 0;
		done_ = false;
		active_ = true;
		cv_.notify_all();
		if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; }))
			fail("the reader did not take the whole input within 10 s");
		if (!expected_.empty())
			fail("a request or indication in the stream was never dispatched");
	}

private:
	void decode(const uint8_t *data, size_t size)
	{
		actions_.clear();
		stream_.clear();
		size_t chunk = SIZE_MAX;
		size_t i = 0;
		auto add_bytes = [&](const uint8_t *p, size_t n, size_t largest) {
			actions_.push_back({ Action::kBytes, stream_.size(), n, largest, 0 });
			stream_.insert(stream_.end(), p, p + n);
		};
		while (i < size) {
			const uint8_t op = data[i++];
			if (op < 0x80) {
				size_t n = std::min<size_t>(op + 1u, size - i);
				if (n)
					add_bytes(data + i, n, chunk);
				i += n;
			} else if (op < 0xA0) {
				uint8_t f[9] = {};
				size_t n = std::min<size_t>(sizeof(f), size - i);
				memcpy(f, data + i, n);
				i += n;
				uint32_t data_size = le16(f + 3);
				if (op & 1)
					data_size <<= 6;
				uint8_t h[kHeaderSize];
				make_header(h, f[0], 0, uint16_t(le16(f + 1)), data_size,
				            le32(f + 5));
				if (op & 2)
					put16(h + 2, le16(h + 2) + 1);
				add_bytes(h, sizeof(h), chunk);
				if ((op & 4) && acceptable(h) && data_size) {
					std::vector<uint8_t> fill(data_size);
					pattern(fill.data(), data_size, f[1]);
					// Few large reads: a big payload in tiny reads
					// only costs time.
					add_bytes(fill.data(), fill.size(),
					          std::max<size_t>(chunk, data_size / 8));
				}
			} else if (op < 0xC0) {
				const unsigned shift = op & 0x1F;
				chunk = shift < 22 ? size_t(1) << shift : SIZE_MAX;
			} else if (op < 0xE0) {
				actions_.push_back({ Action::kTimeout });
			} else if (op < 0xF0) {
				static const int kCodes[] = { -1,         -EIO, -ENODEV, -EPIPE,
					                      -ETIMEDOUT, -4,   -99,     INT_MIN };
				actions_.push_back({ Action::kFail, 0, 0, 0, kCodes[op & 7] });
			} else {
				static const int kMore[] = { 1,           2,      15,
					                     16,          4096,   SPP_MAX_DATA,
					                     INT_MAX / 2, INT_MAX };
				actions_.push_back({ Action::kOversize, 0, 0, 0, kMore[op & 7] });
			}
		}
	}

	// The transport: serves the current input's actions, then zeros until
	// the stream ends on a packet boundary.
	static int read(void *ctx, uint8_t *buf, int len, int timeout_ms)
	{
		t_reader = true;
		return static_cast<Feed *>(ctx)->serve(buf, len, timeout_ms);
	}

	static int write(void *, uint8_t *, int len, int) { return len; }

	int serve(uint8_t *buf, int len, int timeout_ms)
	{
		if (len <= 0)
			fail("the reader asked for a read of no bytes");
		const uint8_t *rx = rx_buf_.get();
		if (buf >= rx && buf < rx + SPP_MAX_DATA &&
		    size_t(len) > size_t(rx + SPP_MAX_DATA - buf))
			fail("the reader asked for a read past its receive buffer");

		std::unique_lock lock(mu_);
		if (!active_) {
			cv_.wait_for(lock,
			             std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 1000),
			             [&] { return active_; });
			if (!active_)
				return 0;
		}
		const size_t most = shadow_.in_payload()  ? shadow_.missing()
		                    : shadow_.searching() ? kSearchRead
		                                          : kHeaderRead;
		if (size_t(len) > most)
			fail("the reader asked for more bytes than the packet under way needs");
		if (shadow_.in_payload() && buf != rx + shadow_.held())
			fail("payload bytes are not read to their place in the receive buffer");

		if (next_ < actions_.size()) {
			Action &a = actions_[next_];
			switch (a.kind) {
			case Action::kBytes: {
				size_t n = std::min({ size_t(len), a.size, a.chunk });
				memcpy(buf, stream_.data() + a.offset, n);
				a.offset += n;
				a.size -= n;
				if (a.size == 0)
					next_++;
				take(buf, n);
				return int(n);
			}
			case Action::kTimeout:
				next_++;
				return 0;
			case Action::kFail:
				next_++;
				shadow_.drop();
				return a.value;
			case Action::kOversize:
				next_++;
				memset(buf, 0xEE, size_t(len));
				shadow_.drop();
				return a.value > INT_MAX - len ? INT_MAX : len + a.value;
			}
		}

		if (!shadow_.clean()) {
			size_t n = std::min(size_t(len), shadow_.missing());
			memset(buf, 0, n);
			take(buf, n);
			return int(n);
		}
		// Every packet is dispatched by now: the reader dispatches a
		// completed packet before it reads again.
		active_ = false;
		done_ = true;
		cv_.notify_all();
		return 0;
	}

	void take(const uint8_t *buf, size_t n)
	{
		shadow_.feed(buf, n, [&](const Packet &p) {
			if (p.kind() == SPP_KIND_REQ || p.kind() == SPP_KIND_IND)
				expected_.push_back(p);
		});
	}

	static void on_req(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data, uint32_t size)
	{
		static_cast<Feed *>(ctx)->check(SPP_KIND_REQ, msg_type, arg, data, size);
	}

	static void on_ind(void *ctx, uint16_t msg_type, uint32_t arg, uint8_t *data, uint32_t size)
	{
		static_cast<Feed *>(ctx)->check(SPP_KIND_IND, msg_type, arg, data, size);
	}

	// Runs on the reader thread, like serve(); the input's thread waits.
	void check(uint8_t kind, uint16_t msg_type, uint32_t arg, uint8_t *data, uint32_t size)
	{
		std::lock_guard lock(mu_);
		if (size > kMaxData)
			fail("a dispatched packet has data_size above 0x200000");
		if (expected_.empty())
			fail("a packet was dispatched that the stream does not contain");
		const Packet &p = expected_.front();
		if (!acceptable(p.header))
			fail("a packet was dispatched without a valid header");
		if (p.kind() != kind || p.msg_type() != msg_type || p.arg() != arg ||
		    p.data_size() != size) {
			fprintf(
			    stderr,
			    "fuzz_reader: dispatched kind %u type %u arg %u size %u, the stream "
			    "has kind %u type %u arg %u size %u at offset %llu\n",
			    kind, msg_type, arg, size, p.kind(), p.msg_type(), p.arg(),
			    p.data_size(), static_cast<unsigned long long>(p.start));
			fail("a dispatched packet differs from the stream");
		}
		const uint8_t *rx = rx_buf_.get();
		if (size && (!data || data < rx || size > size_t(rx + SPP_MAX_DATA - data)))
			fail("a dispatched payload lies outside the receive buffer");
		if (size && memcmp(data, p.payload.data(), size) != 0)
			fail("a dispatched payload differs from the stream's bytes");
		expected_.pop_front();
	}

	std::unique_ptr<uint8_t[]> rx_buf_;
	qv_spp *spp_ = nullptr;

	std::mutex mu_;
	std::condition_variable cv_;
	bool active_ = false; // an input is being served
	bool done_ = false;   // the current input is used up and dispatched
	std::vector<Action> actions_;
	std::vector<uint8_t> stream_;
	size_t next_ = 0;
	ShadowReader shadow_;
	std::deque<Packet> expected_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Never torn down: stopping the reader costs a read time-out, and the
	// endpoint is clean between inputs.
	static Feed *feed = new Feed;
	feed->run(data, size);
	return 0;
}
