// Internals of the emulated device's place in the umockdev testbed.
#ifndef QV_SIM_TESTBED_H
#define QV_SIM_TESTBED_H

#include "usb_device.h"

#include <umockdev.h>

#include <string>

namespace qv::sim {

// A broken fixture: reports what failed and aborts.
[[noreturn]] void die(const char *what);

UMockdevTestbed *umockdev_of(const Testbed &t);

// A device's entries in the testbed.
struct SysfsDevice {
	std::string syspath;
	std::string devnode; // as libusb sees it: /dev/bus/usb/001/NNN
};

// Adds the next device number's sysfs entries, with the descriptors and
// configuration of config.
SysfsDevice add_sysfs_device(const Testbed &t, const DeviceConfig &config);

} // namespace qv::sim

#endif
