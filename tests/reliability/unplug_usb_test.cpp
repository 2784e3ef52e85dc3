// Unplugging at every stage, through real libusb: the emulated device leaves
// the bus, its transfers end with ENODEV.
#include "unplug_stages.h"
#include "usb_module.h"

#include <libusb.h>

using namespace qv::test;

namespace {

class UnplugUsb : public UsbModule, public UnplugRig, public testing::WithParamInterface<StageCase>
{
protected:
	void SetUp() override { attach(); }
	qv::sim::Module &stand_in() override { return *module; }
	void pull_the_plug() override { unplug(); }
	int lost_code() const override { return LIBUSB_ERROR_NO_DEVICE; }
	// The interface cannot be released from a device that has gone.
	int uninit_after_loss() const override { return -1; }
};

} // namespace

TEST_P(UnplugUsb, CommandsFailAtOnceNothingHangsAndTheLibraryStaysQuiet)
{
	unplug_during(*this, GetParam().stage);
}

INSTANTIATE_TEST_SUITE_P(Stages, UnplugUsb, testing::ValuesIn(kStages),
                         [](const auto &info) { return std::string(info.param.name); });
