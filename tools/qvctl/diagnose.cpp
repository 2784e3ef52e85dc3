/*
 * Finds out why the module could not be opened by repeating the steps through libusb in a context
 * of its own. diagnose_connection lists the devices, picks the first with the module's ids and
 * passes it to try_the_module, whose open or claim result becomes the fault. When no such device
 * is listed, the process itself is examined, to tell a missing preload library from a missing
 * module. Each libusb object is held by a unique_ptr, so every return path releases what was
 * acquired, in reverse order.
 */
#include "diagnose.h"

#include "qv.h"

#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <link.h>
#include <memory>

namespace qvctl {
namespace {

struct ContextDeleter {
	void operator()(libusb_context *c) const { libusb_exit(c); }
};
struct ListDeleter {
	// The 1 also drops the list's reference on each device, so a device from the list may be used
	// only while the list lives, unless it is opened or referenced.
	void operator()(libusb_device **l) const { libusb_free_device_list(l, 1); }
};
struct HandleDeleter {
	void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
struct ConfigDeleter {
	void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};

bool is_the_module(libusb_device *dev)
{
	libusb_device_descriptor d;
	return libusb_get_device_descriptor(dev, &d) == 0 && d.idVendor == QV_USB_VENDOR_ID &&
	       d.idProduct == QV_USB_PRODUCT_ID;
}

// The first vendor-specific interface, as the library picks it; 0 when none.
int vendor_interface(libusb_device *dev)
{
	libusb_config_descriptor *raw = nullptr;
	// Without an active configuration the answer is interface 0, the same as when no
	// vendor-specific one exists.
	if (libusb_get_active_config_descriptor(dev, &raw) != 0)
		return 0;
	std::unique_ptr<libusb_config_descriptor, ConfigDeleter> config(raw);
	for (int i = 0; i < config->bNumInterfaces; i++)
		for (int a = 0; a < config->interface[i].num_altsetting; a++) {
			const auto &alt = config->interface[i].altsetting[a];
			if (alt.bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC)
				return alt.bInterfaceNumber;
		}
	return 0;
}

// What opening the device and claiming its interface show.
ConnectFault try_the_module(libusb_device *dev)
{
	libusb_device_handle *raw = nullptr;
	// A failed open yields no handle, so the owner is made only after this check.
	if (int r = libusb_open(dev, &raw); r != 0)
		return fault_of_libusb_result(r);
	std::unique_ptr<libusb_device_handle, HandleDeleter> handle(raw);
	const int interface = vendor_interface(dev);
	const int r = libusb_claim_interface(handle.get(), interface);
	// Release comes before the handle's deleter closes the device. A claim that succeeds gives
	// `other`: the bus then shows no reason for the library's failure.
	if (r == 0)
		libusb_release_interface(handle.get(), interface);
	return fault_of_libusb_result(r);
}

// A nonzero return ends dl_iterate_phdr's walk and becomes its result, so 0 there means that no
// loaded object has this text in its path.
int find_preload(dl_phdr_info *info, size_t, void *)
{
	return info->dlpi_name && strstr(info->dlpi_name, "libumockdev-preload") != nullptr;
}

// qv-sim's environment names a testbed, but the library that shows its
// devices to this process is not loaded.
bool under_qv_sim_without_preload()
{
	return getenv("UMOCKDEV_DIR") && dl_iterate_phdr(find_preload, nullptr) == 0;
}

ConnectFault no_module_found()
{
	return under_qv_sim_without_preload() ? ConnectFault::no_preload : ConnectFault::no_device;
}

} // namespace

ConnectFault diagnose_connection()
{
	libusb_context *raw_context = nullptr;
	// A failed libusb_init says nothing about the module, hence `other` here and not no_device.
	if (libusb_init(&raw_context) != 0)
		return under_qv_sim_without_preload() ? ConnectFault::no_preload
		                                      : ConnectFault::other;
	// Declared before the list so that it is destroyed after it: the list must be freed before
	// libusb_exit.
	std::unique_ptr<libusb_context, ContextDeleter> context(raw_context);
	libusb_device **raw_list = nullptr;
	const ssize_t n = libusb_get_device_list(context.get(), &raw_list);
	if (n < 0)
		return no_module_found();
	std::unique_ptr<libusb_device *, ListDeleter> list(raw_list);
	for (ssize_t i = 0; i < n; i++)
		if (is_the_module(list.get()[i]))
			return try_the_module(list.get()[i]);
	return no_module_found();
}

} // namespace qvctl
