// The module's life (its two threads, a vanish), its scripting and state, and
// what it recorded.
#include "module.h"

namespace qv::sim {

bool valid_config(const qv_camera_config &c)
{
	// The range tests come first, so no negative size reaches the unsigned conversion below.
	if (c.width < 1 || c.width > 0xFFFF || c.height < 1 || c.height > 0xFFFF)
		return false;
	if (c.fps < 1 || c.fps > kMaxFps)
		return false;
	// 64 bits are needed: 65535 x 65535 passes the tests above, and twice that is 8589672450.
	return 2 * uint64_t(c.width) * uint64_t(c.height) <= kMaxFrameBytes;
}

qv_camera_config default_config()
{
	return { 640, 480, 30, 1 };
}

// ---- Module: life

Module::Module(const qv_spp_io &io)
    : io_(io),
      config_(default_config()), version_{ kFirmwareVersion, { kHardwareRevision, kSerialNumber } }
{
	// Without both transport functions there is nothing to serve over.
	if (!io_.read_fn || !io_.write_fn)
		return;
	// The threads start in the body, once every member they may use has been initialised.
	sender_ = std::thread([this] { send_loop(); });
	reader_ = std::thread([this] { read_loop(); });
}

Module::~Module()
{
	{
		// stop_ is atomic but still set under mu_: otherwise a thread that had just tested it and
		// was about to wait on cv_ could miss the notification.
		std::lock_guard lock(mu_);
		stop_ = true;
	}
	cv_.notify_all();
	// Neither thread exists when the constructor returned early.
	if (reader_.joinable())
		reader_.join();
	if (sender_.joinable())
		sender_.join();
}

void Module::vanish()
{
	{
		// This scope must end before write_mu_ is taken below; holding mu_ at that point would
		// reverse the lock order and could deadlock.
		std::lock_guard lock(mu_);
		vanished_ = true;
		queue_.clear();
		video_ = false;
	}
	cv_.notify_all();
	// A write under way gives up at its next step; once it has, nothing
	// more goes out.
	std::lock_guard wait_for_writes(write_mu_);
}

// ---- Module: scripting and state

void Module::add_rule(const Rule &rule)
{
	std::lock_guard lock(mu_);
	// Appending keeps the rules in the order they were added, which decides which one matches
	// first.
	rules_.push_back(rule);
}

void Module::clear_rules()
{
	std::lock_guard lock(mu_);
	rules_.clear();
}

void Module::set_responder(Responder responder)
{
	std::lock_guard lock(mu_);
	responder_ = std::move(responder);
}

void Module::set_transfer_layout(TransferLayout layout)
{
	std::lock_guard lock(mu_);
	layout_ = std::move(layout);
}

qv_camera_config Module::config() const
{
	std::lock_guard lock(mu_);
	return config_;
}

bool Module::camera_on() const
{
	std::lock_guard lock(mu_);
	return camera_;
}

bool Module::video_on() const
{
	std::lock_guard lock(mu_);
	return video_;
}

bool Module::set_camera_config(const qv_camera_config &c)
{
	if (!valid_config(c))
		return false;
	std::lock_guard lock(mu_);
	// The frame cache needs no reset here, because frame() compares its size with the
	// configuration.
	config_ = c;
	return true;
}

void Module::set_version(const qv_version_info &v)
{
	std::lock_guard lock(mu_);
	version_ = v;
}

void Module::set_hw_test(const qv_hw_test &t)
{
	std::lock_guard lock(mu_);
	hw_test_ = t;
}

std::vector<uint8_t> Module::blob_parms() const
{
	std::lock_guard lock(mu_);
	return blob_parms_;
}

std::vector<uint8_t> Module::mean_std() const
{
	std::lock_guard lock(mu_);
	return mean_std_;
}

std::vector<uint8_t> Module::boxes() const
{
	std::lock_guard lock(mu_);
	return boxes_;
}

std::vector<UploadResult> Module::uploads() const
{
	std::lock_guard lock(mu_);
	return uploads_;
}

Stats Module::stats() const
{
	std::lock_guard lock(mu_);
	return stats_;
}

void Module::set_record_limit(size_t bytes)
{
	std::lock_guard lock(mu_);
	record_limit_ = bytes;
}

Record Module::received() const
{
	std::lock_guard lock(mu_);
	// The copy is made before the lock is released, so the caller can read it while the reader
	// goes on recording.
	return received_;
}

void Module::clear_received()
{
	std::lock_guard lock(mu_);
	received_.clear();
}

bool Module::wait_received(const std::function<bool(const Record &)> &pred,
                           std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mu_);
	// pred is tested before the first wait, so a condition already met returns at once. It runs
	// with mu_ held and must not call Module functions that lock it, such as received() or
	// stats().
	return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

} // namespace qv::sim
