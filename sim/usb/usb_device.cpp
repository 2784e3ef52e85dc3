// The emulated device: plugged into the testbed with its sysfs entries, node
// and usbfs handler; its device-side transport, faults and observation.
#include "usb_device.h"

#include "device_state.h"
#include "preload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace qv::sim {

namespace {

const Testbed &current_testbed()
{
	Testbed *t = Testbed::current();
	if (!t)
		die("create the Testbed before any UsbDevice");
	return *t;
}

// Waits for ready, at most timeout_ms (0: no limit); false on the time-out.
template <class Ready>
bool wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int timeout_ms,
                Ready ready)
{
	if (timeout_ms > 0)
		return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready);
	cv.wait(lk, ready);
	return true;
}

} // namespace

UsbDevice::State::State(DeviceConfig config, const Testbed &t)
    : cfg(std::move(config)), tb(umockdev_of(t)), sysfs(add_sysfs_device(t, cfg)),
      node(t.root() + sysfs.devnode),
      urbs(Descriptors::packet_sizes(cfg.descriptors), cfg.zlp_after_whole_packets)
{
}

UsbDevice::UsbDevice(DeviceConfig config)
    : s_(std::make_shared<State>(std::move(config), current_testbed()))
{
	s_->attach_handler(s_);
	// Announce it again now that its descriptors exist: a running libusb
	// that read the first announcement too early picks it up from this one.
	// (Only a libusb in this process listens, and only under the preload.)
	if (preload_active())
		umockdev_testbed_uevent(s_->tb, s_->sysfs.syspath.c_str(), "add");
}

UsbDevice::~UsbDevice()
{
	unplug();
	s_->detach_handler();
}

int UsbDevice::read(uint8_t *buf, int len, int timeout_ms)
{
	State &s = *s_;
	std::unique_lock lk(s.m);
	if (!wait_until(s.cv, lk, timeout_ms,
	                [&] { return s.unplugged || s.host_left || s.urbs.out_readable(); }))
		return 0;
	if (s.unplugged)
		return -ENODEV;
	if (std::exchange(s.host_left, false))
		return -ECONNRESET;
	const size_t n = s.urbs.take_out(buf, static_cast<size_t>(len));
	s.changed();
	return static_cast<int>(n);
}

int UsbDevice::write(const uint8_t *buf, int len, int timeout_ms)
{
	State &s = *s_;
	std::unique_lock lk(s.m);
	if (!wait_until(s.cv, lk, timeout_ms,
	                [&] { return s.unplugged || s.urbs.queued_in() < s.cfg.in_capacity; }))
		return 0;
	if (s.unplugged)
		return -ENODEV;
	const size_t n = static_cast<size_t>(std::max(len, 0));
	s.urbs.queue_in(buf, n);
	s.changed();
	return static_cast<int>(n);
}

qv_spp_io UsbDevice::io()
{
	auto rd = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<UsbDevice *>(ctx)->read(buf, len, timeout_ms);
	};
	auto wr = [](void *ctx, uint8_t *buf, int len, int timeout_ms) {
		return static_cast<UsbDevice *>(ctx)->write(buf, len, timeout_ms);
	};
	return qv_spp_io{ rd, wr, this, this };
}

void UsbDevice::fail_next(Dir dir, int count, int err)
{
	std::lock_guard lk(s_->m);
	s_->urbs.fail_next(dir, count, err);
}

void UsbDevice::freeze(Dir dir, size_t partial)
{
	std::lock_guard lk(s_->m);
	s_->urbs.freeze(dir, partial);
	s_->changed();
}

void UsbDevice::thaw(Dir dir)
{
	std::lock_guard lk(s_->m);
	s_->urbs.thaw(dir);
	s_->changed();
}

void UsbDevice::set_claim_errno(int err)
{
	std::lock_guard lk(s_->m);
	s_->cfg.claim_errno = err;
}

void UsbDevice::set_release_errno(int err)
{
	std::lock_guard lk(s_->m);
	s_->cfg.release_errno = err;
}

void UsbDevice::unplug()
{
	State &s = *s_;
	{
		std::lock_guard lk(s.m);
		if (!s.unplugged) {
			s.unplugged = true;
			s.urbs.unplug();
			s.changed();
		}
		if (s.removed)
			return;
		s.removed = true;
	}
	// Uevents reach a libusb in this process only, and umockdev can send
	// them only under the preload library; elsewhere (the launcher) the entry
	// stays until the testbed goes.
	if (preload_active()) {
		umockdev_testbed_uevent(s.tb, s.sysfs.syspath.c_str(), "remove");
		umockdev_testbed_remove_device(s.tb, s.sysfs.syspath.c_str());
	}
}

bool UsbDevice::driver_bound(unsigned interface) const
{
	std::lock_guard lk(s_->m);
	return s_->bound(interface);
}

std::set<unsigned> UsbDevice::claimed() const
{
	std::lock_guard lk(s_->m);
	std::set<unsigned> interfaces;
	for (const auto &[ifno, holder] : s_->claimed)
		interfaces.insert(ifno);
	return interfaces;
}

size_t UsbDevice::submitted(Dir dir) const
{
	std::lock_guard lk(s_->m);
	return s_->urbs.submitted(dir);
}

size_t UsbDevice::ioctls() const
{
	std::lock_guard lk(s_->m);
	return s_->ioctls;
}

bool UsbDevice::wait_pending(Dir dir, int timeout_ms) const
{
	std::unique_lock lk(s_->m);
	return s_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
	                       [&] { return s_->urbs.has_pending(dir); });
}

} // namespace qv::sim
