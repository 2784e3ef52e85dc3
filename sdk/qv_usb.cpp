// USB link over libusb-1.0: finds the module by its vendor and product
// identifiers, claims its vendor-specific interface and moves bytes over its
// bulk endpoints with synchronous transfers on the default context.
#include "qv.h"
#include "log.h"

#include <libusb.h>

#include <cstdio>

libusb_device_handle *g_dev_handle = nullptr;
uint8_t g_endpoint_in = 0x81;
uint8_t g_endpoint_out = 0x01;
uint8_t g_interface_num = 0;

using qv::log_print;

namespace {

// Prints every alternate setting of the configuration and takes the interface
// number and endpoint addresses from the vendor-specific ones. The walk never
// stops early, so the last match in walk order wins.
void walk_config(const libusb_config_descriptor *config)
{
	for (int i = 0; i < config->bNumInterfaces; i++) {
		const libusb_interface &intf = config->interface[i];
		log_print("num_altsetting = %d\n", intf.num_altsetting);
		for (int j = 0; j < intf.num_altsetting; j++) {
			const libusb_interface_descriptor &alt = intf.altsetting[j];
			log_print("class: %x, sub_class=%x, interface number=%d, enpoint number=%d\n",
			       alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceNumber,
			       alt.bNumEndpoints);
			if (alt.bInterfaceClass != QV_USB_INTERFACE_CLASS)
				continue;
			g_interface_num = alt.bInterfaceNumber;
			for (int k = 0; k < alt.bNumEndpoints; k++) {
				const libusb_endpoint_descriptor &ep = alt.endpoint[k];
				log_print("endpoint: type=%x, address=%x\n", ep.bDescriptorType,
				       ep.bEndpointAddress);
				if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN)
					g_endpoint_in = ep.bEndpointAddress;
				else
					g_endpoint_out = ep.bEndpointAddress;
			}
		}
	}
}

// Closes the handle (when there is one) and the library, so that the next
// opening starts from nothing.
void close_link()
{
	if (g_dev_handle) {
		libusb_close(g_dev_handle);
		g_dev_handle = nullptr;
	}
	libusb_exit(nullptr);
}

enum class Direction { in, out };

// One synchronous bulk transfer: the bytes moved, or libusb's error code with
// a report. On a time-out a read returns the bytes that did move (they are
// part of the stream and would otherwise be lost); a write returns 0, since
// the sender cannot resume a packet part-way.
int bulk_transfer(Direction dir, uint8_t *buf, int len, int timeout_ms)
{
	const bool in = dir == Direction::in;
	int moved = 0;
	int r = libusb_bulk_transfer(g_dev_handle, in ? g_endpoint_in : g_endpoint_out, buf, len,
	                             &moved, static_cast<unsigned int>(timeout_ms));
	if (r == 0)
		return moved;
	if (r == LIBUSB_ERROR_TIMEOUT)
		return in ? moved : 0;
	log_print("qv_usb(%d): \n error (%d): usb %s data failed!\n", __LINE__, r,
	       in ? "recv" : "send");
	return r;
}

} // namespace

int qv_usb_init(void)
{
	if (libusb_init(nullptr) < 0) {
		log_print("qv_usb(%d): \nerror : libusb init failed !\n", __LINE__);
		return -1;
	}

	g_dev_handle =
	    libusb_open_device_with_vid_pid(nullptr, QV_USB_VENDOR_ID, QV_USB_PRODUCT_ID);
	if (!g_dev_handle) {
		log_print("qv_usb(%d): \nerror : open device failed !\n", __LINE__);
		close_link();
		return -1;
	}
	log_print("\nopen device successfully!\n");

	libusb_config_descriptor *config = nullptr;
	if (libusb_get_active_config_descriptor(libusb_get_device(g_dev_handle), &config) == 0) {
		walk_config(config);
		libusb_free_config_descriptor(config);
	}
	log_print("vcs interface number: %d, endpoint in: %x, endpoint out: %x\n", g_interface_num,
	       g_endpoint_in, g_endpoint_out);

	if (libusb_kernel_driver_active(g_dev_handle, g_interface_num) == 1) {
		log_print("\nKernel driver active\n");
		if (libusb_detach_kernel_driver(g_dev_handle, g_interface_num) == 0)
			log_print("\nKernel driver deactiveted\n");
	}

	int r = libusb_claim_interface(g_dev_handle, g_interface_num);
	if (r < 0) {
		log_print("qv_usb(%d): \nerror (%d):Bind interface failed!\n", __LINE__, r);
		close_link();
		return -1;
	}
	return 0;
}

int qv_usb_uninit(void)
{
	// With nothing open there is nothing to release; libusb never sees a
	// null handle.
	int r = g_dev_handle ? libusb_release_interface(g_dev_handle, g_interface_num)
	                     : LIBUSB_ERROR_NOT_FOUND;
	if (r != 0) {
		log_print("Cannot release interface\n");
		// An unplugged module is gone for good: close anyway, or every
		// reconnect would leak a handle and a libusb context.
		if (r == LIBUSB_ERROR_NO_DEVICE)
			close_link();
		return -1;
	}
	log_print("Interface released\n");
	close_link();
	return 0;
}

int qv_usb_write(void *, uint8_t *buf, int len, int timeout_ms)
{
	return bulk_transfer(Direction::out, buf, len, timeout_ms);
}

int qv_usb_read(void *, uint8_t *buf, int len, int timeout_ms)
{
	return bulk_transfer(Direction::in, buf, len, timeout_ms);
}
