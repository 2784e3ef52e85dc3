// The process's umockdev testbed, and a device's sysfs entries in it.
#include "testbed.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qv::sim {

namespace {

// Set as the constructor's last step and cleared as the destructor's last, so a second testbed can
// only be created once the first is gone.
Testbed *g_current_testbed = nullptr;
// Counts over the whole process and is not reset with a new testbed, so successive devices get
// different numbers until the count wraps.
int g_next_device = 0;

} // namespace

void die(const char *what)
{
	fprintf(stderr, "qv usb sim: %s\n", what);
	abort();
}

// The handle is a void pointer, which keeps umockdev's header out of usb_device.h; the cast adds
// no reference.
UMockdevTestbed *umockdev_of(const Testbed &t)
{
	return static_cast<UMockdevTestbed *>(t.handle());
}

Testbed::Testbed()
{
	if (g_current_testbed)
		die("a testbed exists already");
	auto *tb = umockdev_testbed_new();
	tb_ = tb;
	gchar *root = umockdev_testbed_get_root_dir(tb);
	root_ = root;
	g_free(root);
	// Must be set before a child's environment is copied from environ, or the child would not find
	// this testbed.
	setenv("UMOCKDEV_DIR", root_.c_str(), 1);
	// libusb reads descriptors from sysfs only when it finds sysfs at its
	// start; make it present also while no device is plugged in.
	std::error_code ec;
	std::filesystem::create_directories(root_ + "/sys/bus/usb/devices", ec);
	std::filesystem::create_directories(root_ + "/dev/bus/usb", ec);
	g_current_testbed = this;
}

Testbed::~Testbed()
{
	g_object_unref(umockdev_of(*this));
	std::error_code ec;
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	std::filesystem::remove_all(root_, ec);
	g_current_testbed = nullptr;
}

Testbed *Testbed::current()
{
	return g_current_testbed;
}

SysfsDevice add_sysfs_device(const Testbed &t, const DeviceConfig &config)
{
	// n runs from 0 to 125, so devnum stays within 2 to 127, the highest USB address. The first
	// device gets n = 0: node 001/002, port 1-1, minor 1. The 127th gets the same again.
	const int n = g_next_device++ % 126;
	const int devnum = n + 2;
	char devnode[64], port[32], devnum_s[8], devnum_p[8], dev_s[16];
	snprintf(devnode, sizeof devnode, "/dev/bus/usb/001/%03d", devnum);
	snprintf(port, sizeof port, "usb1/1-%d", n + 1);
	snprintf(devnum_s, sizeof devnum_s, "%d\n", devnum);
	snprintf(devnum_p, sizeof devnum_p, "%03d", devnum);
	snprintf(dev_s, sizeof dev_s, "189:%d\n", devnum - 1);

	// An unconfigured device shows an empty bConfigurationValue.
	const std::string config_value =
	    config.configuration.empty() ? std::string() : config.configuration + "\n";
	// Name and value pairs up to the null; the values point into the local buffers above, which
	// must outlive the add call.
	const gchar *attrs[] = { "busnum",
		                 "1\n",
		                 "devnum",
		                 devnum_s,
		                 "speed",
		                 "480\n",
		                 "idVendor",
		                 "040e\n",
		                 "idProduct",
		                 "f63b\n",
		                 "bConfigurationValue",
		                 config_value.c_str(),
		                 "dev",
		                 dev_s,
		                 nullptr };
	const gchar *props[] = { "DEVNAME", devnode,  "DEVTYPE", "usb_device",   "BUSNUM", "001",
		                 "DEVNUM",  devnum_p, "PRODUCT", "40e/f63b/100", nullptr };
	UMockdevTestbed *tb = umockdev_of(t);
	gchar *sys = umockdev_testbed_add_devicev(
	    tb, "usb", port, nullptr, const_cast<gchar **>(attrs), const_cast<gchar **>(props));
	if (!sys)
		die("cannot add the device to the testbed");
	SysfsDevice d{ sys, devnode };
	g_free(sys);
	// The blob holds zero bytes, so it cannot go in the string list above. It therefore arrives
	// after the device was added, which is why UsbDevice's constructor announces the device again.
	umockdev_testbed_set_attribute_binary(tb, d.syspath.c_str(), "descriptors",
	                                      const_cast<guint8 *>(config.descriptors.data()),
	                                      static_cast<gint>(config.descriptors.size()));
	return d;
}

} // namespace qv::sim
