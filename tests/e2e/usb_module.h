// LinkRig on the emulated USB device, for cases that also look at the device
// itself (claims, URBs, faults). The test program runs with the emulated
// device's gtest main (qv_usbsim_main), which provides the testbed.
#pragma once

#include "link_rig.h"
#include "usb_device.h"

namespace qv::test {

class UsbModule : public LinkRig
{
protected:
	// The device plugged in last.
	sim::UsbDevice &dev();
};

} // namespace qv::test
