/*
 * Turns offered frames into JPEGs on one worker thread and hands the newest to any number of
 * waiting callers. offer() copies a frame into pending_ under raw_mutex_, overwriting one not yet
 * taken; encode_loop() swaps it out, encodes with no lock held and publishes it as latest_ under
 * jpeg_mutex_, where next_after() waits. With separate locks, callers waiting for a JPEG do not
 * hold up offer().
 */
#include "jpeg_hub.h"

#include <turbojpeg.h>

#include <cstring>

namespace qvctl::serve {
namespace {

constexpr int kQuality = 80;

// A TurboJPEG compressor for the lifetime of the object.
struct Compressor {
	tjhandle handle = tjInitCompress();
	~Compressor() { tjDestroy(handle); }
};

// YUYV 4:2:2 split into its Y, U and V planes: TurboJPEG takes planar 4:2:2
// as it is, so the pixels never go through RGB.
struct Planes {
	std::vector<uint8_t> y, u, v;
	void split(const uint8_t *src, int width, int height, int stride)
	{
		// Two pixels share one U and one V, rounded up for an odd width: 5 pixels need 3 chroma
		// samples.
		const int chroma_width = (width + 1) / 2;
		y.resize(size_t(width) * height);
		u.resize(size_t(chroma_width) * height);
		v.resize(size_t(chroma_width) * height);
		for (int row = 0; row < height; row++) {
			const uint8_t *s = src + size_t(stride) * row;
			uint8_t *py = y.data() + size_t(width) * row;
			uint8_t *pu = u.data() + size_t(chroma_width) * row;
			uint8_t *pv = v.data() + size_t(chroma_width) * row;
			for (int x = 0; x < width; x++)
				py[x] = s[2 * x];
			// Pair c occupies bytes 4c to 4c+3 as Y, U, Y, V. With width 5 and stride 10, the last
			// pair has its U at byte 9, while its V would be byte 11, beyond the row.
			for (int c = 0; c < chroma_width; c++) {
				pu[c] = s[4 * c + 1];
				// The half pair that ends an odd width has no V: neutral.
				pv[c] = 4 * c + 3 < stride ? s[4 * c + 3] : 128;
			}
		}
	}
};

// Encodes one frame; bytes per pixel from stride / width: 1 grey, 2 YUYV,
// 3 RGB. False for any other layout or when TurboJPEG fails.
bool encode(Compressor &c, Planes &planes, const uint8_t *data, int width, int height, int stride,
            std::string &out)
{
	// Testing the width first keeps the modulo from dividing by zero. A row of 640 pixels with
	// stride 1280 gives 2 bytes per pixel; stride 1300 is refused.
	if (width <= 0 || height <= 0 || stride % width != 0)
		return false;
	// Starting from null makes TurboJPEG allocate the output buffer, which is copied into out and
	// then released with tjFree, also after a failed call.
	unsigned char *jpeg = nullptr;
	unsigned long size = 0;
	int r = -1;
	switch (stride / width) {
	case 1: {
		const unsigned char *plane[3] = { data, nullptr, nullptr };
		const int strides[3] = { stride, 0, 0 };
		r = tjCompressFromYUVPlanes(c.handle, plane, width, strides, height, TJSAMP_GRAY,
		                            &jpeg, &size, kQuality, TJFLAG_FASTDCT);
		break;
	}
	case 2: {
		planes.split(data, width, height, stride);
		const unsigned char *plane[3] = { planes.y.data(), planes.u.data(),
			                          planes.v.data() };
		const int cw = (width + 1) / 2;
		const int strides[3] = { width, cw, cw };
		r = tjCompressFromYUVPlanes(c.handle, plane, width, strides, height, TJSAMP_422,
		                            &jpeg, &size, kQuality, TJFLAG_FASTDCT);
		break;
	}
	case 3:
		r = tjCompress2(c.handle, data, width, stride, height, TJPF_RGB, &jpeg, &size,
		                TJSAMP_420, kQuality, TJFLAG_FASTDCT);
		break;
	default:
		return false;
	}
	if (r == 0)
		out.assign(reinterpret_cast<const char *>(jpeg), size);
	tjFree(jpeg);
	return r == 0;
}

} // namespace

// encoder_ is the last member declared, so the thread starts only after the mutexes, condition
// variables and flags it uses are constructed; that order must be kept.
JpegHub::JpegHub() : encoder_([this] { encode_loop(); })
{
}

JpegHub::~JpegHub()
{
	{
		// Setting the flag under the mutex keeps the encoder from missing the wake-up between
		// testing its condition and going to sleep.
		std::lock_guard lock(raw_mutex_);
		stopping_ = true;
	}
	raw_ready_.notify_all();
	encoder_.join();
}

void JpegHub::offer(const qv_frame &frame)
{
	if (!watched() || !frame.data || frame.size <= 0)
		return;
	{
		std::lock_guard lock(raw_mutex_);
		pending_.width = frame.width;
		pending_.height = frame.height;
		pending_.stride = frame.stride;
		pending_.data.assign(frame.data, frame.data + frame.size);
		// The product is taken in 64 bits to avoid int overflow. Stride 1280 and height 480 need
		// 614400 bytes; with fewer the data are emptied, and has_pending_ is still set so that
		// encode_loop() counts a failure.
		if (int64_t(frame.stride) * frame.height > frame.size)
			pending_.data.clear(); // cut short: not encoded
		has_pending_ = true;
	}
	raw_ready_.notify_one();
}

void JpegHub::encode_loop()
{
	Compressor compressor;
	Planes planes;
	Raw work;
	for (;;) {
		{
			std::unique_lock lock(raw_mutex_);
			raw_ready_.wait(lock, [this] { return has_pending_ || stopping_; });
			if (stopping_)
				return;
			// Swapping keeps the lock short and passes the old buffer back to pending_, so frames
			// of a steady size reuse their memory.
			std::swap(work, pending_);
			has_pending_ = false;
		}
		auto jpeg = std::make_shared<Jpeg>();
		if (work.data.empty() || !encode(compressor, planes, work.data.data(), work.width,
		                                 work.height, work.stride, jpeg->bytes)) {
			failures_++;
			continue;
		}
		jpeg->width = work.width;
		jpeg->height = work.height;
		// Only this thread changes encoded_, so the number set here equals the counter after the
		// increment below.
		jpeg->seq = encoded_.load() + 1;
		{
			std::lock_guard lock(jpeg_mutex_);
			latest_ = std::move(jpeg);
			encoded_++;
		}
		jpeg_ready_.notify_all();
	}
}

std::shared_ptr<const Jpeg> JpegHub::next_after(uint64_t seq, std::chrono::milliseconds timeout)
{
	std::unique_lock lock(jpeg_mutex_);
	// A caller that last had seq 7 when latest_ is 10 gets 10 at once and skips 8 and 9.
	if (!jpeg_ready_.wait_for(lock, timeout, [&] { return latest_ && latest_->seq > seq; }))
		return nullptr;
	return latest_;
}

} // namespace qvctl::serve
