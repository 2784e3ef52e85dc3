// The module's normal answer to each request, and the state the requests change.
#include "module.h"

#include "detail.h"

#include <cstring>

namespace qv::sim {

using detail::Clock;
using detail::load_le32;

namespace {

template <typename T>
Bytes bytes_of(const T &record)
{
	std::vector<uint8_t> v(sizeof(T));
	memcpy(v.data(), &record, sizeof(T));
	return v;
}

template <typename T>
bool read_record(const Request &req, T *out)
{
	// The size must match exactly; on false, *out is left untouched.
	if (!req.complete() || req.size != sizeof(T))
		return false;
	memcpy(out, req.payload.data(), sizeof(T));
	return true;
}

} // namespace

void Module::handle(const Request &req, const Checksum *sum)
{
	// The normal answer is worked out first, so a request changes the module's state even when a
	// script then drops or replaces its answer.
	std::optional<Answer> normal = normal_answer(req, sum);
	if (std::optional<Reply> reply = scripted(req, normal))
		enqueue(std::move(*reply));
}

// Nullopt means the request gets no answer, while a default Answer is a success with an empty
// payload.
std::optional<Module::Answer> Module::normal_answer(const Request &req, const Checksum *sum)
{
	switch (req.msg_type) {
	case QV_MSG_CAMERA:
		return camera(req);
	case QV_MSG_CAMERA_VIDEO:
		return video(req);
	case QV_MSG_PING:
		return Answer{};
	case QV_MSG_VERSION: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(version_) };
	}
	case QV_MSG_SET_CAMERA_CONFIG:
		return set_config(req);
	case QV_MSG_GET_CAMERA_CONFIG: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(config_) };
	}
	case QV_MSG_HARDWARE_TEST: {
		std::lock_guard lock(mu_);
		return Answer{ kOk, bytes_of(hw_test_) };
	}
	case QV_MSG_GET_FRAME:
		return frame(req);
	case QV_MSG_SET_BLOB_PARMS:
		return entries(req, blob_parms_);
	case QV_MSG_SET_BLOB_MEAN_STD:
		return entries(req, mean_std_);
	case QV_MSG_FIRST_BOX_IMAGE:
		// The result is discarded: entries of the wrong length are refused as silently as good
		// ones are kept.
		entries(req, boxes_);
		return std::nullopt;
	case QV_MSG_UPDATE_MODEL:
	case QV_MSG_UPDATE_FIRMWARE:
	case QV_MSG_UPDATE_MODEL_2:
		return upload(req, sum);
	default:
		return Answer{ kUnknownMessage, {} };
	}
}

std::optional<Module::Answer> Module::camera(const Request &req)
{
	if (req.arg > 1)
		return Answer{ kBadArg, {} };
	std::lock_guard lock(mu_);
	camera_ = req.arg == 1;
	if (!camera_)
		video_ = false;
	return Answer{};
}

std::optional<Module::Answer> Module::video(const Request &req)
{
	if (req.arg != 1)
		return Answer{ kBadArg, {} };
	{
		std::lock_guard lock(mu_);
		if (!camera_)
			return Answer{ kCameraOff, {} };
		// A start while the video already runs succeeds but keeps the sequence and the frame
		// schedule.
		if (!video_) {
			video_ = true;
			video_sequence_ = 0;
			// The first frame is due at once, not one frame period later.
			next_frame_ = Clock::now();
		}
	}
	cv_.notify_all();
	return Answer{};
}

std::optional<Module::Answer> Module::set_config(const Request &req)
{
	qv_camera_config c;
	if (!read_record(req, &c))
		return Answer{ kBadLength, {} };
	// mu_ must not be held here, since set_camera_config locks it itself and the mutex is not
	// recursive.
	if (!set_camera_config(c))
		return Answer{ kBadConfig, {} };
	return Answer{};
}

std::optional<Module::Answer> Module::frame(const Request &req)
{
	std::unique_lock lock(mu_);
	// This copy is used throughout, because another thread may change config_ while the lock is
	// released for drawing. The cache is labelled with the size actually drawn, so a later request
	// notices the difference.
	const qv_camera_config c = config_;
	if (req.arg == 0) {
		// For 640 x 480 this gives a stride of 1280 and a size of 614400 bytes.
		qv_frame_info info{ c.width, c.height, 2 * c.width, 2 * c.width * c.height, 0 };
		return Answer{ kOk, bytes_of(info) };
	}
	if (req.arg != QV_FRAME_DATA_ARG)
		return Answer{ kBadArg, {} };
	if (!frame_cache_ || frame_cache_width_ != c.width || frame_cache_height_ != c.height) {
		// Only this (the reader) thread fills the cache; a large frame is
		// drawn without holding up the others.
		lock.unlock();
		auto frame =
		    std::make_shared<const std::vector<uint8_t>>(test_pattern(c.width, c.height));
		lock.lock();
		frame_cache_ = std::move(frame);
		frame_cache_width_ = c.width;
		frame_cache_height_ = c.height;
	}
	// The answer shares ownership of the buffer, so a reply still queued keeps its frame after the
	// cache is replaced.
	return Answer{ kOk, Bytes(frame_cache_, 0, frame_cache_->size()) };
}

// Keeps count x 16 bytes of entries when the payload has exactly that length.
std::optional<Module::Answer> Module::entries(const Request &req, std::vector<uint8_t> &keep)
{
	// The product is taken in 64 bits: in 32 bits, a count of 0x10000000 would wrap to 0 and match
	// an empty payload. A count of 0 with no payload is valid and clears the kept entries.
	if (!req.complete() || req.size != uint64_t(req.arg) * QV_ENTRY_SIZE)
		return Answer{ kBadLength, {} };
	std::lock_guard lock(mu_);
	keep.assign(req.payload.begin(), req.payload.end());
	return Answer{};
}

std::optional<Module::Answer> Module::upload(const Request &req, const Checksum *sum)
{
	std::lock_guard lock(mu_);
	const uint32_t arg = req.arg;
	if (arg == uint32_t(QV_UPLOAD_ARG_START)) {
		// An announcement discards any open upload of its type, even when its own payload is then
		// refused.
		open_uploads_.erase(req.msg_type);
		if (!req.complete() || req.size != 4)
			return Answer{ kBadLength, {} };
		open_uploads_[req.msg_type].size = load_le32(req.payload.data());
		return Answer{};
	}

	auto it = open_uploads_.find(req.msg_type);
	if (arg != uint32_t(QV_UPLOAD_ARG_END)) {
		// A chunk: never answered, even when it is out of place.
		if (it == open_uploads_.end())
			return std::nullopt;
		Upload &u = it->second;
		// Offsets must continue the running total: after 4096 bytes the next chunk needs arg 4096.
		// One misplaced or truncated chunk marks the upload for good.
		if (arg != u.received || !req.complete())
			u.contiguous = false;
		// merge refuses when the bytes so far end inside a word, for example after 5 bytes. It
		// then changes nothing, so adding the payload itself counts no byte twice.
		if (!sum || !u.sum.merge(*sum))
			u.sum.add(req.payload.data(), req.payload.size());
		u.received += req.size;
		return std::nullopt;
	}

	// A malformed closing request returns before the upload is erased or a result recorded, so a
	// correct one can still finish it.
	if (!req.complete() || req.size != 4)
		return Answer{ kBadLength, {} };
	UploadResult result{ req.msg_type,       0, 0, 0, load_le32(req.payload.data()),
		             kUploadNotAnnounced };
	if (it != open_uploads_.end()) {
		const Upload &u = it->second;
		result.announced = u.size;
		result.received = u.received;
		result.computed_sum = u.sum.value();
		// The first failing test decides: 96 bytes received of 100 announced is a size mismatch,
		// whatever the checksum says.
		result.verdict = !u.contiguous                               ? kUploadGap
		                 : u.received != u.size                      ? kUploadSizeMismatch
		                 : result.computed_sum != result.claimed_sum ? kUploadBadChecksum
		                                                             : kOk;
		open_uploads_.erase(it);
	}
	uploads_.push_back(result);
	return Answer{ result.verdict, {} };
}

} // namespace qv::sim
