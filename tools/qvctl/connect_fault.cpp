/*
 * Translates between libusb's result codes, the ConnectFault values and the words a report shows
 * for them. fault_of_libusb_result makes the value; fault_cause, fault_hint and fault_name each
 * switch over it and return a string literal, so a caller frees nothing and may keep the pointer.
 * In these three, `other` leaves the switch and takes the return at the end, which also serves a
 * value outside the enumerators.
 */
#include "connect_fault.h"

#include <libusb.h>

namespace qvctl {

// Never gives no_preload: no libusb code shows that case, so diagnose_connection has to find it
// from the process's environment and loaded libraries.
ConnectFault fault_of_libusb_result(int result)
{
	switch (result) {
	case LIBUSB_ERROR_ACCESS:
		return ConnectFault::no_permission;
	case LIBUSB_ERROR_BUSY:
		return ConnectFault::busy;
	case LIBUSB_ERROR_NO_DEVICE: // unplugged between the listing and the open
	case LIBUSB_ERROR_NOT_FOUND:
		return ConnectFault::no_device;
	default:
		return ConnectFault::other;
	}
}

const char *fault_cause(ConnectFault fault)
{
	// With no default label, a compiler that warns about unhandled enumerators points here when
	// ConnectFault gains one.
	switch (fault) {
	case ConnectFault::no_device:
		return "no such device on the USB bus";
	case ConnectFault::no_permission:
		return "the device is there, but this user may not open it";
	case ConnectFault::busy:
		return "the device is in use by another program";
	case ConnectFault::no_preload:
		return "qv-sim's emulated device is missing: UMOCKDEV_DIR is set, but umockdev's "
		       "preload library (libumockdev-preload.so.0) was not loaded";
	case ConnectFault::other:
		break;
	}
	return "the library could not use the device";
}

const char *fault_hint(ConnectFault fault)
{
	switch (fault) {
	case ConnectFault::no_device:
		return "check the module's USB cable and power; without a module, run qvctl under "
		       "qv-sim (the emulated module)";
	case ConnectFault::no_permission:
		return "install the udev rule (udev/70-qv-camera.rules; README, \"Access to the "
		       "device\") and join the plugdev group (usermod -aG plugdev USER, log in "
		       "again)";
	case ConnectFault::busy:
		return "end the other program that has the module open (fuser -v /dev/bus/usb/*/* "
		       "names it), then run qvctl again";
	case ConnectFault::no_preload:
		return "install umockdev (the Debian package umockdev has the preload library), "
		       "see the loader's message above, and run qv-sim again";
	case ConnectFault::other:
		break;
	}
	return "run qvctl with -v to see the library's messages";
}

const char *fault_name(ConnectFault fault)
{
	switch (fault) {
	case ConnectFault::no_device:
		return "no_device";
	case ConnectFault::no_permission:
		return "no_permission";
	case ConnectFault::busy:
		return "busy";
	case ConnectFault::no_preload:
		return "no_preload";
	case ConnectFault::other:
		break;
	}
	return "other";
}

} // namespace qvctl
