// LinkRig on the emulated USB device: unplugging removes the device from the
// bus, plugging in again makes a new one.
#include "usb_module.h"

namespace qv::test {

struct LinkRig::Device {
	sim::UsbDevice usb;
};

LinkRig::LinkRig() = default;
LinkRig::~LinkRig() = default;

void LinkRig::plug()
{
	module_.reset();
	device_ = std::make_unique<Device>();
	module_ = std::make_unique<sim::Module>(device_->usb.io());
}

void LinkRig::unplug()
{
	module_->vanish();
	device_->usb.unplug();
}

void LinkRig::replug()
{
	plug();
}

bool LinkRig::unplug_code(int code)
{
	return code == lost_code();
}

sim::UsbDevice &UsbModule::dev()
{
	return device_->usb;
}

} // namespace qv::test
