// The real library connected to the module stand-in through real libusb and
// the emulated USB device. The test program runs with the emulated device's
// gtest main (qv_usbsim_main), which provides the testbed.
#pragma once

#include "capture.h"
#include "module.h"
#include "qv.h"
#include "usb_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

class UsbModule : public testing::Test
{
protected:
	// Disconnects (quietly) and removes the module and the device.
	void TearDown() override;

	// Plugs in an emulated device, served by a new module stand-in.
	void plug(sim::DeviceConfig config = {});
	// Connects the library (qv_init gives 0) and waits until its reader
	// runs, so that a later capture sees only what the test provokes.
	void connect();
	// Plug and connect.
	void attach()
	{
		plug();
		connect();
	}
	// The module disappears as an unplugged one does: it stops writing
	// and the device leaves the bus, failing the transfers under way.
	void unplug();

	std::unique_ptr<sim::UsbDevice> dev;
	std::unique_ptr<sim::Module> module;
};

// Writes bytes to a file in the test's temporary directory; returns its path.
std::string write_temp_file(const std::string &name, const std::vector<uint8_t> &bytes);
// Deterministic, non-repeating file contents.
std::vector<uint8_t> file_bytes(size_t n, uint8_t seed = 0);

} // namespace qv::test
