// LinkRig on the kernel's own USB stack: the stand-in served as a USB gadget
// (configfs and FunctionFS) on dummy_hcd, whose host side the same kernel
// enumerates. Unplugging unbinds the gadget from its UDC; plugging in again
// binds it again. Runs as root in the VM that scripts/vm-usb.sh boots.
#include "gadget.h"
#include "link_rig.h"

namespace qv::test {

namespace {

// Enumeration on dummy_hcd takes milliseconds; ten seconds leave room for a
// slow emulated machine.
constexpr int kEnumerationTimeoutMs = 10000;

} // namespace

struct LinkRig::Device {
	sim::Gadget gadget;
	// Serves the gadget with a new stand-in; true once the host has
	// configured it.
	bool serve(std::unique_ptr<sim::Module> &module)
	{
		module = std::make_unique<sim::Module>(gadget.io());
		return gadget.wait_host(kEnumerationTimeoutMs);
	}
};

LinkRig::LinkRig() = default;
LinkRig::~LinkRig() = default;

void LinkRig::plug()
{
	module_.reset();
	device_.reset(); // one gadget of this name at a time
	device_ = std::make_unique<Device>();
	ASSERT_TRUE(device_->serve(module_)) << "the host did not configure the gadget";
}

void LinkRig::unplug()
{
	module_->vanish();
	device_->gadget.unplug();
}

void LinkRig::replug()
{
	module_.reset();
	device_->gadget.replug();
	ASSERT_TRUE(device_->serve(module_)) << "the host did not configure the gadget again";
}

} // namespace qv::test
