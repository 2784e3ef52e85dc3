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
	// A stream the link carries beside the requests: a frame with its boxes
	// is six transfers, which cost about half a millisecond each on the
	// emulated device and several on dummy_hcd under an emulated CPU.
	plan.fps = QV_SOAK_USB_FPS;
	// The emulated device queues up to 4 MiB of video in this process while
	// a loaded machine's reader lags.
	plan.extra_rss_slack_kb = 4096;
	soak(module(), plan);
}
