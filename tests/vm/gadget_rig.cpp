// LinkRig on the kernel's own USB stack: the stand-in served as a USB gadget
// (configfs and FunctionFS) on dummy_hcd, whose host side the same kernel
// enumerates. Unplugging unbinds the gadget from its UDC; plugging in again
// binds it again. Runs as root in the VM that scripts/vm-usb.sh boots.
#include "gadget.h"
#include "link_rig.h"

#include <libusb.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qv::test {

namespace {

// Enumeration on dummy_hcd takes milliseconds; ten seconds leave room for a
// slow emulated machine.
constexpr int kEnumerationTimeoutMs = 10000;

std::string sysfs_value(const std::filesystem::path &file)
{
	std::ifstream in(file);
	std::string value;
	in >> value;
	return value;
}

// Whether the host side lists a USB device of the module's vendor and product.
bool host_lists_the_module()
{
	namespace fs = std::filesystem;
	std::error_code ec;
	for (const fs::directory_entry &d : fs::directory_iterator("/sys/bus/usb/devices", ec))
		if (sysfs_value(d.path() / "idVendor") == "040e" &&
		    sysfs_value(d.path() / "idProduct") == "f63b")
			return true;
	return false;
}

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
	// The host learns of the unbind a moment later; until then its
	// transfers fail with I/O errors rather than "no device".
	ASSERT_TRUE(wait_until([] { return !host_lists_the_module(); },
	                       std::chrono::milliseconds(kEnumerationTimeoutMs)))
	    << "the host still lists the unbound gadget";
}

void LinkRig::replug()
{
	module_.reset();
	device_->gadget.replug();
	ASSERT_TRUE(device_->serve(module_)) << "the host did not configure the gadget again";
}

// dummy_hcd ends the transfers under way at the unbind with an I/O error,
// unless the host has already seen the device leave.
bool LinkRig::unplug_code(int code)
{
	return code == lost_code() || code == LIBUSB_ERROR_IO;
}

} // namespace qv::test
