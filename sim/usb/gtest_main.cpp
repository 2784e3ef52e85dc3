// main() for test programs that use the emulated USB device: re-executes
// under the umockdev preload library when needed, then creates the testbed
// before any test can start libusb.
#include "preload.h"
#include "usb_device.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	qv::sim::ensure_preload(argv);
	testing::InitGoogleTest(&argc, argv);
	qv::sim::Testbed testbed;
	return RUN_ALL_TESTS();
}
