// A shorter soak through real libusb and the emulated USB device.
#include "resources.h"
#include "soak.h"
#include "usb_module.h"

using namespace qv::test;

TEST_F(UsbModule, SoakOfMixedRequestsDuringAVideoStreamLosesNothingAndLeaksNothing)
{
	attach();
	SoakPlan plan;
	plan.requests = count_from_env("QV_SOAK_USB_REQUESTS", 2000);
	// Each emulated transfer costs about half a millisecond and a frame with
	// its boxes takes six: a stream the link can carry beside the requests.
	plan.fps = 50;
	soak(*module, plan);
}
