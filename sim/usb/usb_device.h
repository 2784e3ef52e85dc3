// Emulated USB camera module for real libusb, built on umockdev.
//
// A Testbed is the process's umockdev sandbox (fake /sys and /dev). A
// UsbDevice is one emulated 040e:f63b device in it: descriptors chosen per
// test, an optional kernel driver, scriptable faults, and bulk endpoints that
// carry bytes to and from a device-side transport (a qv_spp_io).
//
// Rules of use:
//   - The process that calls libusb must run with libumockdev-preload.so.0 in
//     LD_PRELOAD (see preload.h), or it talks to the real /dev.
//   - Create the Testbed before the first libusb_init in the process: libusb
//     started earlier sees no emulated device until its last libusb_exit.
//   - Destroy whatever serves the device-side transport before the UsbDevice.
#ifndef QV_SIM_USB_DEVICE_H
#define QV_SIM_USB_DEVICE_H

#include "qv.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qv::sim {

// The process's umockdev testbed. Exactly one exists at a time; it sets
// UMOCKDEV_DIR for the process (children inherit it) and removes its
// directory when destroyed.
class Testbed
{
public:
	Testbed();
	~Testbed();
	Testbed(const Testbed &) = delete;
	Testbed &operator=(const Testbed &) = delete;

	static Testbed *current(); // null when none exists
	const std::string &root() const { return root_; }
	void *handle() const { return tb_; } // the UMockdevTestbed

private:
	void *tb_;
	std::string root_;
};

// Builds the "descriptors" blob that sysfs shows for a device: the device
// descriptor, then one configuration descriptor with the interfaces,
// alternate settings and endpoints added in order. Alternate settings of one
// interface must be added one after another.
class Descriptors
{
public:
	static constexpr uint8_t kBulk = 0x02;
	static constexpr uint8_t kInterrupt = 0x03;

	// Starts an alternate setting; endpoint() adds to the latest one.
	Descriptors &interface(uint8_t number, uint8_t alt_setting, uint8_t cls,
	                       uint8_t subclass = 0, uint8_t protocol = 0);
	Descriptors &endpoint(uint8_t address, uint8_t attributes = kBulk,
	                      uint16_t max_packet = 512);
	// Appends bytes to the configuration as they are (malformed descriptors).
	Descriptors &raw(std::vector<uint8_t> bytes);

	std::vector<uint8_t> blob(uint8_t config_value = 1) const;

	// The module's layout: interface 0 of class 0xFF with bulk IN 0x81 and
	// bulk OUT 0x01.
	static Descriptors module();

private:
	std::vector<uint8_t> body_;        // everything after the config header
	std::set<uint8_t> interfaces_;     // distinct interface numbers
	size_t last_interface_ = SIZE_MAX; // offset of the latest interface descriptor
};

enum class Dir { in, out };

struct DeviceConfig {
	std::vector<uint8_t> descriptors = Descriptors::module().blob();
	// sysfs bConfigurationValue: "" is an unconfigured device.
	std::string configuration = "1";
	// Kernel driver bound to every interface, "" for none.
	std::string kernel_driver;
	int detach_errno = 0;                   // errno of a failing detach; 0: detaching works
	int claim_errno = 0;                    // errno of a failing claim; 0: claiming works
	int release_errno = 0;                  // errno of a failing release; 0: releasing works
	size_t in_capacity = size_t{ 4 } << 20; // bytes the device side can queue for bulk IN
};

// One emulated device, plugged in from construction until unplug() or
// destruction. Thread-safe.
//
// Bulk OUT: an URB stays pending until the device side has read all of its
// bytes (read() takes them from the oldest URB), then completes. Bulk IN:
// write() queues bytes; an IN URB completes with what is queued, up to its
// length. Every bulk URB is one transfer (scatter-gather is advertised).
class UsbDevice
{
public:
	explicit UsbDevice(DeviceConfig config = {});
	~UsbDevice();
	UsbDevice(const UsbDevice &) = delete;
	UsbDevice &operator=(const UsbDevice &) = delete;

	// Device-side transport, with the contract of qv_spp_io_fn: bytes moved,
	// 0 when timeout_ms (0: no limit) passed first, -ENODEV once unplugged.
	int read(uint8_t *buf, int len, int timeout_ms);
	int write(const uint8_t *buf, int len, int timeout_ms);
	qv_spp_io io(); // {read, write} on this device

	// Faults. fail_next: the next count URBs of dir end with status -err
	// (EPROTO: LIBUSB_ERROR_IO, EPIPE: PIPE, EOVERFLOW: OVERFLOW, ...).
	// freeze: URBs of dir move at most partial bytes each and never complete
	// (libusb times out and discards them) until thaw.
	void fail_next(Dir dir, int count, int err);
	void freeze(Dir dir, size_t partial = 0);
	void thaw(Dir dir);
	void set_claim_errno(int err);
	void set_release_errno(int err);
	// The device leaves the bus: pending URBs end with -ENODEV, every later
	// submit, reap and release fails with ENODEV, the device-side transport
	// returns -ENODEV, and (in a process under the preload library) the
	// device disappears from sysfs with a remove uevent.
	void unplug();

	// Observation.
	bool driver_bound(unsigned interface) const;
	std::set<unsigned> claimed() const;
	size_t submitted(Dir dir) const;                  // URBs submitted so far
	size_t ioctls() const;                            // ioctls handled so far
	bool wait_pending(Dir dir, int timeout_ms) const; // an URB of dir is pending

	struct State;

private:
	std::shared_ptr<State> s_;
};

} // namespace qv::sim

#endif
