// Emulated USB camera module for real libusb, built on umockdev.
//
// A Testbed is the process's umockdev sandbox (fake /sys and /dev). A
// UsbDevice is one emulated 040e:f63b device in it: descriptors chosen per
// test, an optional kernel driver, scriptable faults, and bulk endpoints that
// carry USB packets to and from a device-side transport (a qv_spp_io).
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
#include <map>
#include <memory>
#include <set>
#include <span>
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

	// wMaxPacketSize of every endpoint in a blob, by endpoint address. A
	// malformed descriptor ends the walk.
	static std::map<uint8_t, uint16_t> packet_sizes(std::span<const uint8_t> blob);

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
	int detach_errno = 0;  // errno of a failing detach; 0: detaching works
	int claim_errno = 0;   // errno of a failing claim; 0: claiming works
	int release_errno = 0; // errno of a failing release; 0: releasing works
	// Bytes queued for bulk IN at which the device side's write() waits; a
	// write is queued whole once the queue is below this.
	size_t in_capacity = size_t{ 4 } << 20;
	// Whether a bulk IN transfer that is a whole number of packets is ended
	// by a zero-length packet. Off, as a FunctionFS gadget sends none: such a
	// transfer then does not complete a larger IN request, which goes on
	// with the next transfer.
	bool zlp_after_whole_packets = false;
};

// One emulated device, plugged in from construction until unplug() or
// destruction. Thread-safe.
//
// Bulk OUT: an URB stays pending until the device side has read all of its
// bytes (read() takes them from the oldest URB), then completes. Every OUT
// URB is one transfer (scatter-gather is advertised).
//
// Bulk IN speaks packets of the endpoint's wMaxPacketSize (from the
// descriptors; 512 for an endpoint they do not have). Each write() is one
// transfer: whole packets, then a short packet, or a zero-length one where
// the transfer is whole packets and zlp_after_whole_packets is set (a write
// of 0 bytes is a zero-length packet). An IN URB completes at the end of a
// transfer or when it is full. An URB with less room than the packet that
// arrives takes the bytes that fit and completes with -EOVERFLOW
// (LIBUSB_ERROR_OVERFLOW); the rest of that transfer is dropped.
class UsbDevice
{
public:
	explicit UsbDevice(DeviceConfig config = {});
	~UsbDevice();
	UsbDevice(const UsbDevice &) = delete;
	UsbDevice &operator=(const UsbDevice &) = delete;

	// Device-side transport, with the contract of qv_spp_io_fn: bytes moved,
	// 0 when timeout_ms (0: no limit) passed first, -ENODEV once unplugged.
	// A read fails once with -ECONNRESET after a program that held the
	// interface has gone (closed the node, ended or was killed).
	// write() takes all len bytes as one transfer, or none.
	int read(uint8_t *buf, int len, int timeout_ms);
	int write(const uint8_t *buf, int len, int timeout_ms);
	qv_spp_io io(); // {read, write} on this device

	// Faults. fail_next: the next count URBs of dir end with status -err
	// (EPROTO: LIBUSB_ERROR_IO, EPIPE: PIPE, EOVERFLOW: OVERFLOW, ...).
	// freeze: URBs of dir move at most partial bytes each and never complete
	// (libusb times out and discards them) until thaw. A frozen IN URB takes
	// its bytes from the oldest transfer when it is discarded; the rest of
	// that transfer stays queued.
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
