// The library connected to the module stand-in through real libusb, on one of
// two rigs: the emulated USB device (usb_rig.cpp) or the stand-in served as a
// USB gadget on the kernel's own USB stack, in a VM (tests/vm/gadget_rig.cpp).
// Cases written on LinkRig are compiled into a test program of each rig.
#pragma once

#include "capture.h"
#include "file_bytes.h"
#include "module.h"
#include "qv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

class LinkRig : public testing::Test
{
protected:
	LinkRig();
	~LinkRig() override;
	// Disconnects (quietly) and removes the module; the device goes with
	// the fixture.
	void TearDown() override;

	// A device is on the bus, served by a new module stand-in.
	void plug();
	// Connects the library (qv_init gives 0) and waits until its reader
	// runs, so that a later capture sees only what the test provokes.
	void connect();
	// Plug and connect.
	void attach()
	{
		plug();
		connect();
	}
	// The module disappears as an unplugged one does: it stops writing and
	// the device leaves the bus, failing the transfers under way.
	void unplug();
	// After unplug(): the device is back on the bus, served by a new
	// stand-in, as a module plugged in again.
	void replug();
	sim::Module &module() { return *module_; }

	// What a transfer gives once the device has left the bus.
	static int lost_code();
	// Whether a request waiting at the unplug may end with code: it ends
	// with its first failed read's, that of the read under way.
	static bool unplug_code(int code);

	struct Device; // the rig's device, defined by each rig
	std::unique_ptr<Device> device_;
	std::unique_ptr<sim::Module> module_;
};

} // namespace qv::test
