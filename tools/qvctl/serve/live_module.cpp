/*
 * Maintains one library connection, runs commands on it and collects what the callbacks report.
 * supervise() has to be called repeatedly and from one thread, since next_attempt_ has no lock.
 * on_link_lost() merely sets lost_; the next supervise() closes the connection, and later ones
 * call connect() until it succeeds. link_ keeps opening and closing apart from running commands,
 * while facts_mutex_ and upload_mutex_ guard the state that facts() and upload_state() copy out.
 * Where link_ and facts_mutex_ are both held, link_ is taken first.
 */
#include "live_module.h"

#include "library_lines.h"

#include <cstdio>

namespace qvctl::serve {
namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);

} // namespace

LiveModule::LiveModule(JpegHub &hub, bool verbose) : hub_(hub)
{
	route_library_lines(verbose);
	qv_register_video_frame_cb(on_frame, this);
	qv_register_box_data_cb(on_box, this);
	qv_register_marker_cb(on_marker, this);
	qv_register_link_lost_cb(on_link_lost, this);
	qv_register_upload_progress_cb(on_progress, this);
	// The callbacks are in place before this first attempt to connect. If it fails, the object
	// still exists, unconnected, and later calls try again.
	supervise();
}

LiveModule::~LiveModule()
{
	{
		// Taking link_ alone waits for running commands to end before the connection is closed.
		std::unique_lock lock(link_);
		if (facts().connected) {
			if (!lost_)
				qv_stop_camera();
			qv_uninit();
		}
	}
	// The library was given this as the callbacks' argument, so they are cleared before the
	// members are destroyed.
	qv_register_video_frame_cb(nullptr, nullptr);
	qv_register_box_data_cb(nullptr, nullptr);
	qv_register_marker_cb(nullptr, nullptr);
	qv_register_link_lost_cb(nullptr, nullptr);
	qv_register_upload_progress_cb(nullptr, nullptr);
	qv_set_log_cb(nullptr, nullptr);
}

void LiveModule::supervise()
{
	const bool connected = facts().connected;
	if (connected && lost_) {
		std::unique_lock lock(link_);
		qv_uninit();
		std::lock_guard f(facts_mutex_);
		// camera_on and video_on stay as they were, because connect() uses them to resume the
		// picture.
		facts_.connected = false;
		fprintf(stderr, "qvctl: serve: module gone; trying again once a second\n");
		next_attempt_ = std::chrono::steady_clock::now() + kRetryInterval;
		return;
	}
	if (!connected && std::chrono::steady_clock::now() >= next_attempt_) {
		// The interval counts from the start of an attempt, so one that fails after more than a
		// second is repeated at the next call.
		next_attempt_ = std::chrono::steady_clock::now() + kRetryInterval;
		connect();
	}
}

void LiveModule::connect()
{
	std::unique_lock lock(link_);
	// Cleared before qv_init(), so that a loss reported while connecting is kept and handled by
	// the next supervise().
	lost_ = false;
	if (qv_init() != 0)
		return;
	bool camera_on, video_on;
	uint64_t connections;
	{
		// The flags are copied out because read_facts() locks the same non-recursive mutex;
		// holding it across that call would deadlock.
		std::lock_guard f(facts_mutex_);
		facts_.connected = true;
		connections = ++facts_.connections;
		camera_on = facts_.camera_on;
		video_on = facts_.video_on;
	}
	read_facts();
	// Back after a loss: the picture goes on as it was.
	if (camera_on && qv_start_camera() == 0 && video_on)
		qv_start_camera_video();
	if (connections > 1)
		fprintf(stderr, "qvctl: serve: module back\n");
}

void LiveModule::read_facts()
{
	qv_version_info version{};
	qv_camera_config config{};
	qv_hw_test selftest{};
	// The queries run before facts_mutex_ is taken, so facts() never waits for their answers. Each
	// result is stored beside its record, and one failed query does not stop the others.
	const int vr = qv_version(&version);
	const int cr = qv_get_camera_config(&config);
	const int sr = qv_hardware_test(&selftest);
	std::lock_guard f(facts_mutex_);
	facts_.version_result = vr;
	facts_.version = version.version;
	facts_.config_result = cr;
	facts_.config = config;
	facts_.selftest_result = sr;
	facts_.selftest = selftest;
}

// Holds link_ shared for the whole command: commands may overlap, but the connection cannot be
// closed under them, and supervise() waits for a long upload before closing it. Without a usable
// connection the command is not run.
template <class F>
int LiveModule::while_connected(F &&command)
{
	std::shared_lock lock(link_);
	if (!facts().connected || lost_)
		return -1;
	return command();
}

int LiveModule::camera(bool on)
{
	return while_connected([&] {
		const int r = on ? qv_start_camera() : qv_stop_camera();
		// The flags change only on success, since connect() replays them after a loss; turning the
		// camera off also clears the video flag.
		if (r == 0) {
			std::lock_guard f(facts_mutex_);
			facts_.camera_on = on;
			if (!on)
				facts_.video_on = false;
		}
		return r;
	});
}

int LiveModule::video_on()
{
	return while_connected([&] {
		const int r = qv_start_camera_video();
		if (r == 0) {
			std::lock_guard f(facts_mutex_);
			facts_.video_on = true;
		}
		return r;
	});
}

int LiveModule::set_config(const qv_camera_config &config, qv_camera_config &readback)
{
	return while_connected([&] {
		const int r = qv_set_camera_config(&config);
		// The configuration is read back even when setting it failed, so the facts follow what the
		// module reports. The error from setting takes precedence: r 5 and g 0 return 5, r 0 and g
		// -3 return -3.
		const int g = qv_get_camera_config(&readback);
		if (g == 0) {
			std::lock_guard f(facts_mutex_);
			facts_.config = readback;
			facts_.config_result = 0;
		}
		return r != 0 ? r : g;
	});
}

int LiveModule::get_frame(qv_frame &frame)
{
	return while_connected([&] { return qv_get_frame(&frame); });
}

bool LiveModule::upload(UploadKind kind, const std::string &path, int &result)
{
	// Indexed by UploadKind, so the names must keep the order of its enumerators.
	static const char *const kNames[] = { "model", "model2", "firmware" };
	{
		// Testing and setting running under one lock lets just one of two simultaneous calls
		// proceed. The lock is released before the transfer because on_progress() needs it.
		std::lock_guard u(upload_mutex_);
		if (upload_.running)
			return false;
		upload_ = UploadState{ kNames[int(kind)], true, 0, 0, 0 };
	}
	result = while_connected([&] {
		switch (kind) {
		case UploadKind::Model:
			return qv_update_model(path.c_str());
		case UploadKind::Model2:
			return qv_update_model_2(path.c_str());
		case UploadKind::Firmware:
			break;
		}
		return qv_update_firmware(path.c_str());
	});
	std::lock_guard u(upload_mutex_);
	upload_.running = false;
	upload_.result = result;
	// True means the upload was attempted; with no connection result is -1 and the return value is
	// still true.
	return true;
}

ModuleFacts LiveModule::facts() const
{
	std::lock_guard f(facts_mutex_);
	return facts_;
}

UploadState LiveModule::upload_state() const
{
	std::lock_guard u(upload_mutex_);
	return upload_;
}

void LiveModule::on_frame(const qv_frame *f, void *self) noexcept
{
	auto *m = static_cast<LiveModule *>(self);
	// Frames are counted before being offered, so the totals include those the hub ignores because
	// nobody watches.
	m->totals_.frames++;
	m->totals_.frame_bytes += uint64_t(f->size);
	m->totals_.width = f->width;
	m->totals_.height = f->height;
	m->hub_.offer(*f);
}

void LiveModule::on_box(int device, const uint8_t *, uint32_t size, void *self) noexcept
{
	auto &t = static_cast<LiveModule *>(self)->totals_;
	// Device 2 uses slot 1; every other number falls into slot 0.
	const int i = device == 2 ? 1 : 0;
	t.box_payloads[i]++;
	t.box_bytes[i] += size;
	t.box_last_size[i] = size;
}

void LiveModule::on_marker(uint32_t arg, void *self) noexcept
{
	auto &t = static_cast<LiveModule *>(self)->totals_;
	t.last_marker = arg;
	t.markers++;
}

void LiveModule::on_link_lost(int, void *self) noexcept
{
	// From here on while_connected() refuses new commands, even before supervise() has closed the
	// connection.
	static_cast<LiveModule *>(self)->lost_ = true;
}

void LiveModule::on_progress(uint32_t sent, uint32_t total, void *self) noexcept
{
	auto *m = static_cast<LiveModule *>(self);
	std::lock_guard u(m->upload_mutex_);
	m->upload_.sent = sent;
	m->upload_.total = total;
}

} // namespace qvctl::serve
