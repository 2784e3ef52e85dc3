// A shorter soak through real libusb, on either rig.
#include "link_rig.h"
#include "resources.h"
#include "soak.h"

using namespace qv::test;

namespace {

class SoakThroughUsb : public LinkRig
{
};

} // namespace

TEST_F(SoakThroughUsb, MixedRequestsDuringAVideoStreamLoseNothingAndLeakNothing)
{
	attach();
	SoakPlan plan;
	plan.requests = count_from_env("QV_SOAK_USB_REQUESTS", QV_SOAK_USB_REQUESTS_DEFAULT);
	// Each emulated transfer costs about half a millisecond and a frame with
	// its boxes takes six: a stream the link can carry beside the requests.
	plan.fps = 50;
	soak(module(), plan);
}
