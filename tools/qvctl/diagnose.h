// After qv_init failed: a look at the bus through libusb itself, for the
// cause that the library's -1 hides.
#pragma once

#include "connect_fault.h"

namespace qvctl {

// Lists the USB devices, opens the module (040e:f63b) and claims its
// vendor-specific interface the way the library does, and releases all of
// it again.
ConnectFault diagnose_connection();

} // namespace qvctl
