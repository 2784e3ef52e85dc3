// Why a connection to the module could not be made, in words a user can act
// on: what went wrong and one hint of what to do about it.
#pragma once

namespace qvctl {

enum class ConnectFault {
	no_device,     // no 040e:f63b on the bus
	no_permission, // there, but this user may not open it
	busy,          // held by another program or a kernel driver
	no_preload,    // under qv-sim, without the library that makes its device
	other,         // none of these: the library's lines say more
};

// The fault that a libusb result of opening the device or claiming its
// interface shows; other for a result that shows none of them (success too).
ConnectFault fault_of_libusb_result(int result);

// What went wrong, as a clause after "cannot connect to the module (USB
// 040e:f63b): ".
const char *fault_cause(ConnectFault fault);
// One line of what to do.
const char *fault_hint(ConnectFault fault);
// A short name for reports: "no_device", "no_permission", ...
const char *fault_name(ConnectFault fault);

} // namespace qvctl
