#include "link_rig.h"

#include <libusb.h>

namespace qv::test {

void LinkRig::TearDown()
{
	{
		StdoutCapture quiet;
		qv_uninit();
	}
	module_.reset(); // before the device whose transport it serves, which goes with this
}

void LinkRig::connect()
{
	StdoutCapture quiet;
	ASSERT_EQ(qv_init(), 0);
	ASSERT_TRUE(quiet.wait_for("spp read thread run...\n"));
}

int LinkRig::lost_code()
{
	return LIBUSB_ERROR_NO_DEVICE;
}

} // namespace qv::test
