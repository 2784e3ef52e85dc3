// Device API: the library's connection, the request helpers, the module's
// commands, file upload, frame retrieval and event callbacks.

#include "qv.h"

#include "callback_slot.h"
#include "last_error.h"
#include "log.h"
#include "qv_api_internal.h"
#include "spp_internal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include <sys/stat.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "wire records travel in the host's layout, which must be little-endian");

using qv::log_print;

namespace {

const qv::Link kUsbLink = { qv_usb_init,
	                    qv_usb_uninit,
	                    { qv_usb_read, qv_usb_write, nullptr, nullptr },
	                    qv::usb_stop_reads,
	                    qv::usb_rx_buffers };
// Read by both qv_init and qv_uninit, so the same link must be in place for both; a swap while
// connected would close a link that was never opened.
const qv::Link *g_link = &kUsbLink;

// Null while disconnected. Connecting and disconnecting happen on one thread;
// commands on other threads only read it.
std::atomic<qv_spp *> g_spp{ nullptr };

// The limit of each request's wait. The closing request of an upload has
// none (0) until the application sets a limit with qv_set_request_timeout.
std::atomic<int> g_request_timeout{ QV_REQ_TIMEOUT_MS };
std::atomic<int> g_verdict_timeout{ 0 };

qv::CallbackSlot<qv_frame_cb> g_video_frame;
qv::CallbackSlot<qv_box_cb> g_box_frame;
qv::CallbackSlot<qv_box_cb> g_second_out;
qv::CallbackSlot<qv_upload_progress_cb> g_upload_progress;
qv::CallbackSlot<qv_box_data_cb> g_box_data;
qv::CallbackSlot<qv_marker_cb> g_marker;
qv::CallbackSlot<qv_link_lost_cb> g_link_lost;

// The chunk buffer of uploads; one upload at a time uses it.
alignas(4) uint8_t g_buffer[SPP_MAX_DATA];
// Held for the whole of send_file, so model and firmware uploads also exclude each other.
std::mutex g_upload_lock;

// handle_rsp adds every payload byte to total but copies only up to capacity, so a null buffer
// with capacity 0 still collects the response's arg.
qv_spp_rsp empty_record(void *buf, int capacity)
{
	return { static_cast<uint8_t *>(buf), static_cast<uint32_t>(capacity), 0, 0, 0 };
}

// Every helper behaves as a failed request while disconnected: it writes 0
// to the argument, sends nothing and returns -1.
int send_req_set(uint16_t msg_type, int32_t *arg, const void *data, int size)
{
	qv_spp *spp = g_spp.load();
	if (!spp) {
		*arg = 0;
		return qv::fail(QV_E_NOT_CONNECTED, -1);
	}
	qv_spp_rsp rsp = empty_record(nullptr, 0);
	int r = qv_spp_send_req(spp, msg_type, *arg, static_cast<const uint8_t *>(data), size,
	                        g_request_timeout.load(), &rsp);
	*arg = rsp.arg;
	return r;
}

int send_req_get(uint16_t msg_type, int32_t *arg, void *buf, int size)
{
	qv_spp *spp = g_spp.load();
	if (!spp) {
		*arg = 0;
		return qv::fail(QV_E_NOT_CONNECTED, -1);
	}
	qv_spp_rsp rsp = empty_record(buf, size);
	int r = qv_spp_send_req(spp, msg_type, *arg, nullptr, 0, g_request_timeout.load(), &rsp);
	*arg = rsp.arg;
	if (r == 0 && rsp.total != static_cast<uint32_t>(size))
		r = qv::fail(QV_E_ANSWER, -1);
	return r;
}

int send_req_without_rsp(uint16_t msg_type, int32_t arg, const void *data, int size)
{
	qv_spp *spp = g_spp.load();
	if (!spp)
		return qv::fail(QV_E_NOT_CONNECTED, -1);
	return qv_spp_send_req(spp, msg_type, arg, static_cast<const uint8_t *>(data), size,
	                       g_request_timeout.load(), nullptr);
}

int send_cmd(uint16_t msg_type, int32_t *arg)
{
	return send_req_set(msg_type, arg, nullptr, 0);
}

// The arg of the reply is dropped; 0 says only that a response arrived.
int command(uint16_t msg_type, int32_t value)
{
	int32_t arg = value;
	return send_cmd(msg_type, &arg);
}

// Byte length of count entries, or -1 when count is negative or the length
// does not fit an int.
int entries_size(int count)
{
	if (count < 0 || count > INT_MAX / QV_ENTRY_SIZE)
		return qv::fail(QV_E_ARG, -1);
	return count * QV_ENTRY_SIZE;
}

int send_entries(uint16_t msg_type, int count, const void *entries)
{
	int size = entries_size(count);
	int r = -1;
	if (size >= 0) {
		int32_t arg = count;
		r = send_req_set(msg_type, &arg, entries, size);
	}
	if (r != 0)
		log_print("qv_api(%d): \n error (%d):Receive failed ! ", __LINE__, r);
	return r;
}

uint32_t load_word(const uint8_t *p)
{
	uint32_t w;
	memcpy(&w, p, sizeof(w)); // any alignment
	return w;
}

int send_file(uint16_t msg_type, const char *path)
{
	std::lock_guard upload(g_upload_lock);

	if (!path) {
		log_print("can not find file: (null)\n");
		return qv::fail(QV_E_ARG, -1);
	}
	struct stat st;
	if (stat(path, &st) != 0) {
		log_print("can not find file: %s\n", path);
		return qv::fail(QV_E_FILE, -1);
	}
	// A FIFO or a device would upload for ever, and sizes are 32-bit.
	if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
		log_print("can not upload file: %s\n", path);
		return qv::fail(QV_E_FILE, -1);
	}
	FILE *file = fopen(path, "rb");
	if (!file)
		return qv::fail(QV_E_FILE, -1);

	const uint32_t file_size = static_cast<uint32_t>(st.st_size);
	int32_t arg = QV_UPLOAD_ARG_START;
	int r = send_req_set(msg_type, &arg, &file_size, sizeof(file_size));
	log_print("ret=%d, arg=%d data_size=%u\n", r, arg, file_size);
	if (r == 0 && arg != 0)
		r = qv::fail(QV_E_REFUSED, arg); // the module refused the upload
	if (r != 0) {
		fclose(file);
		return r;
	}

	auto progress = [&](uint32_t sent) {
		g_upload_progress.invoke(
		    [&](qv_upload_progress_cb cb, void *param) { cb(sent, file_size, param); });
	};
	progress(0);

	uint32_t sum = 0;
	uint32_t offset = 0;
	while (!feof(file) && r == 0) {
		size_t n = fread(g_buffer, 1, sizeof(g_buffer), file);
		if (ferror(file)) {
			r = qv::fail(QV_E_FILE, -1);
			break;
		}
		// The module was told the size: a file that changes meanwhile
		// must not send more than announced, nor close with less.
		if (n > file_size - offset || (feof(file) && offset + n != file_size)) {
			log_print("qv_api(%d): %s changed size during the upload\n", __LINE__,
			          path);
			r = qv::fail(QV_E_FILE, -1);
			break;
		}
		r = send_req_without_rsp(msg_type, static_cast<int32_t>(offset), g_buffer,
		                         static_cast<int>(n));
		offset += n;
		sum += qv::calculate_checksum(g_buffer, n);
		if (r == 0)
			progress(offset);
	}
	log_print("checksum=%x, ret = %d\n", sum, r);

	if (r == 0) {
		qv_spp *spp = g_spp.load();
		qv_spp_rsp rsp = empty_record(nullptr, 0);
		r = spp ? qv_spp_send_req(spp, msg_type, QV_UPLOAD_ARG_END,
		                          reinterpret_cast<const uint8_t *>(&sum), sizeof(sum),
		                          g_verdict_timeout.load(), &rsp)
		        : qv::fail(QV_E_NOT_CONNECTED, -1);
		if (r == 0 && rsp.arg != 0)
			r = qv::fail(QV_E_REFUSED, static_cast<int32_t>(rsp.arg));
	}
	fclose(file);
	return r;
}

// Joins the packets of one indication (those flagged "more", then the last)
// into one buffer that is kept from message to message. A message that fits
// one packet is handed on in place, without a copy.
class Gather
{
public:
	explicit Gather(const char *what) : what_(what) {}

	// Takes one packet of the message; returns the whole message when this
	// packet ends it, or an empty span (data null) while more is to come and
	// for a message that is dropped. wanted false drops the message
	// silently (nobody would receive it).
	std::span<const uint8_t> add(const uint8_t *data, uint32_t size, qv::PacketPlace place,
	                             bool wanted)
	{
		if (!place.continues) {
			if (open_ && !dropping_)
				log_print("qv_api(%d): incomplete %s dropped\n", __LINE__, what_);
			open_ = false;
		}
		if (!open_) {
			used_ = 0;
			dropping_ = !wanted || place.after_break;
			// What follows lost bytes may be the rest of a message
			// whose start was lost: handed on, it would look whole.
			if (wanted && place.after_break)
				log_print("qv_api(%d): %s after lost bytes dropped\n", __LINE__,
				          what_);
			if (!place.more)
				return dropping_ ? std::span<const uint8_t>{}
				                 : std::span{ data, size };
			open_ = true;
		}
		if (!dropping_)
			append(data, size);
		if (place.more)
			return {};
		open_ = false;
		if (dropping_)
			return {};
		return { buf_.get(), used_ };
	}

	// Gives the buffer back: a large frame's buffer (up to 64 MiB) would
	// otherwise stay with the process after the connection has ended.
	void release()
	{
		buf_.reset();
		capacity_ = used_ = 0;
		open_ = dropping_ = false;
	}

private:
	static constexpr uint32_t kLimit = QV_FRAME_SIZE_MAX;

	void append(const uint8_t *data, uint32_t size)
	{
		if (size > kLimit - used_) {
			log_print("qv_api(%d): %s larger than %u bytes dropped\n", __LINE__, what_,
			          kLimit);
			dropping_ = true;
			return;
		}
		if (!reserve(std::max(used_ + size, 1u))) {
			log_print("qv_api(%d): no memory for a %s of %u bytes, dropped\n", __LINE__,
			          what_, used_ + size);
			dropping_ = true;
			return;
		}
		memcpy(buf_.get() + used_, data, size);
		used_ += size;
	}

	bool reserve(uint32_t needed)
	{
		if (needed <= capacity_)
			return true;
		uint32_t capacity = std::min(std::max(needed, capacity_ * 2), kLimit);
		std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[capacity]);
		if (!bigger)
			return false;
		if (used_)
			memcpy(bigger.get(), buf_.get(), used_);
		buf_ = std::move(bigger);
		capacity_ = capacity;
		return true;
	}

	const char *what_;
	std::unique_ptr<uint8_t[]> buf_;
	uint32_t capacity_ = 0;
	uint32_t used_ = 0;
	bool open_ = false;     // a packet flagged "more" came last
	bool dropping_ = false; // the open message is dropped
};

// The reader thread's gathering state, one per indication type.
Gather g_video_gather("video frame");
Gather g_box_gather[2] = { Gather("box data"), Gather("second box data") };

// Only once the reader has been joined.
void release_gathers()
{
	g_video_gather.release();
	for (Gather &g : g_box_gather)
		g.release();
}

uint32_t g_video_arg = 0; // arg of the open frame's first packet

void ind_video_frame(uint32_t arg, uint8_t *data, uint32_t size, qv::PacketPlace place)
{
	if (!place.continues)
		g_video_arg = arg;
	const bool wanted = (g_video_arg & 0xFFFF) != 0 && g_video_frame.has_callback();
	auto whole = g_video_gather.add(data, size, place, wanted);
	if (!whole.data())
		return;
	const uint32_t height = g_video_arg & 0xFFFF;
	g_video_frame.invoke([&](qv_frame_cb cb, void *param) {
		qv_frame frame;
		frame.width = static_cast<int32_t>(g_video_arg >> 16);
		frame.height = static_cast<int32_t>(height);
		frame.stride = static_cast<int32_t>(whole.size() / height);
		frame.size = static_cast<int32_t>(whole.size());
		frame.extra = 0;
		frame.data = const_cast<uint8_t *>(whole.data());
		cb(&frame, param);
	});
}

// device 1 or 2: the specified callback per packet, then the whole data.
void ind_box(int device, qv::CallbackSlot<qv_box_cb> &slot, const uint8_t *data, uint32_t size,
             qv::PacketPlace place)
{
	slot.invoke([&](qv_box_cb cb, void *param) { cb(data, param); });
	auto whole = g_box_gather[device - 1].add(data, size, place, g_box_data.has_callback());
	if (!whole.data())
		return;
	g_box_data.invoke([&](qv_box_data_cb cb, void *param) {
		cb(device, whole.data(), static_cast<uint32_t>(whole.size()), param);
	});
}

void ind_marker(uint32_t arg)
{
	log_print("--------------------adsada-------\n");
	g_marker.invoke([&](qv_marker_cb cb, void *param) { cb(arg, param); });
}

void ind_callback(void *, uint16_t msg_type, uint32_t arg, uint8_t *data, uint32_t size)
{
	const qv::PacketPlace place = qv::dispatched_packet_place();
	switch (msg_type) {
	case QV_IND_VIDEO_FRAME:
		ind_video_frame(arg, data, size, place);
		break;
	case QV_IND_BOX_DEVICE:
		ind_box(1, g_box_frame, data, size, place);
		break;
	case QV_IND_SECOND_BOX_DEVICE:
		ind_box(2, g_second_out, data, size, place);
		break;
	case QV_IND_MARKER:
		ind_marker(arg);
		break;
	default:
		break;
	}
}

void link_lost(void *, int code)
{
	g_link_lost.invoke([&](qv_link_lost_cb cb, void *param) { cb(code, param); });
}

} // namespace

namespace qv {

void set_link(const Link *link)
{
	g_link = link ? link : &kUsbLink;
}

// Sums wrap modulo 2^32, so splitting them into lanes does not change the result. Bytes 01 02 03
// 04 05 06 give the word 0x04030201 plus the tail 0x00050600, which is 0x04080801.
uint32_t calculate_checksum(const uint8_t *bytes, uint32_t length)
{
	// Eight independent sums of little-endian words, so that the compiler
	// can vectorise the loop; words are loaded byte-wise safe.
	constexpr uint32_t kLanes = 8;
	const uint32_t words = length / 4;
	uint32_t lanes[kLanes] = {};
	uint32_t i = 0;
	for (; i + kLanes <= words; i += kLanes)
		for (uint32_t k = 0; k < kLanes; k++)
			lanes[k] += load_word(bytes + 4 * (i + k));
	uint32_t sum = 0;
	for (uint32_t k = 0; k < kLanes; k++)
		sum += lanes[k];
	for (; i < words; i++)
		sum += load_word(bytes + 4 * i);

	// Leftover bytes weigh from the most significant end; the tail's
	// lowest byte is always 0.
	uint32_t tail = 0;
	for (uint32_t j = words * 4; j < length; j++)
		tail = (tail + bytes[j]) << 8;
	return sum + tail;
}

} // namespace qv

extern "C" {

int qv_init(void)
{
	if (g_spp.load())
		return 0;
	int r = g_link->open();
	if (r < 0)
		return qv::fail(QV_E_NOT_CONNECTED, r);
	qv_spp *spp =
	    qv::spp_init(&g_link->io, g_link->rx_buffers ? g_link->rx_buffers() : qv::RxBuffers{});
	if (!spp) {
		g_link->close();
		return qv::fail(QV_E_NO_MEMORY, -1);
	}
	qv_spp_register_ind_cb(spp, ind_callback, nullptr);
	qv::register_link_lost(spp, link_lost, nullptr);
	g_spp.store(spp);
	return 0;
}

int qv_uninit(void)
{
	// Called from a callback, the teardown would join the thread that runs
	// it: refuse, and leave the connection as it is.
	if (qv::on_reader_thread_of(g_spp.load()))
		return qv::fail(QV_E_ARG, -1);
	// The reader is told to stop before its pending read is cut short, so
	// that it leaves its loop instead of reading again.
	qv_spp *spp = g_spp.exchange(nullptr);
	if (spp)
		qv::spp_request_stop(spp);
	if (g_link->stop_reads)
		g_link->stop_reads();
	qv_spp_uninit(spp);
	release_gathers();
	return g_link->close();
}

int qv_start_camera(void)
{
	return command(QV_MSG_CAMERA, 1);
}

int qv_stop_camera(void)
{
	return command(QV_MSG_CAMERA, 0);
}

int qv_start_camera_video(void)
{
	return command(QV_MSG_CAMERA_VIDEO, 1);
}

int qv_ping(void)
{
	return command(QV_MSG_PING, 0);
}

int qv_version(qv_version_info *info)
{
	int32_t arg = 0;
	int r = send_req_get(QV_MSG_VERSION, &arg, info, sizeof(*info));
	if (r != 0) {
		log_print("qv_api(%d): \n error (%d):Receive failed ! ", __LINE__, r);
		return -1;
	}
	log_print("Receive successfully ! and result = %d\n", info->version);
	return 0;
}

int qv_set_camera_config(const qv_camera_config *config)
{
	int32_t arg = 0;
	int r = send_req_set(QV_MSG_SET_CAMERA_CONFIG, &arg, config, sizeof(*config));
	if (r != 0) {
		log_print("qv_api(%d): \n error (%d):Receive failed ! ", __LINE__, r);
		return -1;
	}
	return 0;
}

int qv_get_camera_config(qv_camera_config *config)
{
	int32_t arg = 0;
	int r = send_req_get(QV_MSG_GET_CAMERA_CONFIG, &arg, config, sizeof(*config));
	if (r != 0) {
		log_print("qv_api(%d): \n error (%d):Receive failed ! ", __LINE__, r);
		return r;
	}
	log_print("\n Receive successfully ! and config : \n");
	log_print("  width =%d\n", config->width);
	log_print("  height =%d\n", config->height);
	log_print("  id =%d\n", config->id);
	log_print("  fps =%d\n", config->fps);
	return 0;
}

int qv_hardware_test(qv_hw_test *result)
{
	int32_t arg = 0;
	int r = send_req_get(QV_MSG_HARDWARE_TEST, &arg, result, sizeof(*result));
	if (r != 0) {
		log_print("qv_api(%d): \n error (%d):Receive failed ! ", __LINE__, r);
		return -1;
	}
	log_print("Receive successfully ! and flash_st = %d, i2c_st = %d, sensor_st = %d\n",
	          result->flash_st, result->i2c_st, result->sensor_st);
	return 0;
}

int qv_set_blob_parms(int count, const void *entries)
{
	return send_entries(QV_MSG_SET_BLOB_PARMS, count, entries);
}

int qv_set_blob_mean_std(int count, const void *entries)
{
	return send_entries(QV_MSG_SET_BLOB_MEAN_STD, count, entries);
}

int qv_send_first_box_image(int count, const void *entries)
{
	int size = entries_size(count);
	int r = size < 0 ? -1 : send_req_without_rsp(QV_MSG_FIRST_BOX_IMAGE, count, entries, size);
	if (r != 0)
		log_print("qv_api(%d): \n error (%d):SEND iamge box failed ! ", __LINE__, r);
	return r;
}

int qv_update_model(const char *path)
{
	return send_file(QV_MSG_UPDATE_MODEL, path);
}

int qv_update_model_2(const char *path)
{
	return send_file(QV_MSG_UPDATE_MODEL_2, path);
}

int qv_update_firmware(const char *path)
{
	return send_file(QV_MSG_UPDATE_FIRMWARE, path);
}

int qv_get_frame(qv_frame *f)
{
	int32_t arg = 0;
	qv_frame_info info{};
	int r =
	    f ? send_req_get(QV_MSG_GET_FRAME, &arg, &info, sizeof(info)) : qv::fail(QV_E_ARG, -1);
	if (r != 0) {
		log_print("qv_api(%d): \n error (%d):send cmd failed!\n", __LINE__, r);
		return r;
	}

	// The size is the module's word: a description beyond what a frame can
	// be fails like one that cannot be allocated. malloc(0) may give null;
	// one byte keeps size 0 a valid frame.
	const bool plausible =
	    info.size >= 0 && static_cast<uint32_t>(info.size) <= QV_FRAME_SIZE_MAX;
	auto *data =
	    plausible ? static_cast<uint8_t *>(malloc(info.size ? info.size : 1)) : nullptr;
	if (!data) {
		qv::fail(plausible ? QV_E_NO_MEMORY : QV_E_ANSWER, -1);
		log_print("qv_api(%d): \n error (%d):Receive frame failed ! ", __LINE__, -1);
		return -1;
	}
	arg = QV_FRAME_DATA_ARG;
	r = send_req_get(QV_MSG_GET_FRAME, &arg, data, info.size);
	if (r < 0) {
		log_print("qv_api(%d): \n error (%d):Receive frame failed ! ", __LINE__, r);
		free(data);
		return r;
	}
	f->width = info.width;
	f->height = info.height;
	f->stride = info.stride;
	f->size = info.size;
	f->extra = info.extra;
	f->data = data;
	return 0;
}

// For frames from qv_get_frame. Clearing the pointer makes a second release of the same frame a
// no-op.
int qv_release_frame(qv_frame *f)
{
	if (f) {
		free(f->data);
		f->data = nullptr;
	}
	return 0;
}

// A null cb makes ind_video_frame drop the frames.
int qv_register_video_frame_cb(qv_frame_cb cb, void *param)
{
	g_video_frame.publish(cb, param);
	return 0;
}

int qv_register_box_device_cb(qv_box_cb cb, void *param)
{
	g_box_frame.publish(cb, param);
	return 0;
}

int qv_register_second_box_device_cb(qv_box_cb cb, void *param)
{
	g_second_out.publish(cb, param);
	return 0;
}

// The callback runs inside send_file with g_upload_lock held, so it must not start another upload.
int qv_register_upload_progress_cb(qv_upload_progress_cb cb, void *param)
{
	g_upload_progress.publish(cb, param);
	return 0;
}

int qv_register_box_data_cb(qv_box_data_cb cb, void *param)
{
	g_box_data.publish(cb, param);
	return 0;
}

int qv_register_marker_cb(qv_marker_cb cb, void *param)
{
	g_marker.publish(cb, param);
	return 0;
}

int qv_register_link_lost_cb(qv_link_lost_cb cb, void *param)
{
	g_link_lost.publish(cb, param);
	return 0;
}

} // extern "C"

extern "C" int qv_set_request_timeout(int ms)
{
	if (ms <= 0)
		return qv::fail(QV_E_ARG, -1);
	g_request_timeout = ms;
	g_verdict_timeout = ms;
	return 0;
}
