// USB link over libusb-1.0: finds the module by its vendor and product
// identifiers, claims its vendor-specific interface and moves bytes over its
// bulk endpoints with asynchronous transfers on the default context, one per
// direction, allocated while the link is open, and maps usbfs device memory
// for the device API's reader to receive into where the kernel allows it.
#include "qv.h"

#include "log.h"
#include "qv_api_internal.h"

#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <mutex>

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

// The link's transfer for one direction. Reads and writes run on different
// threads at once; each waits for its own transfer's completed flag, which
// libusb's event handling sets from whichever thread handles the events.
struct Endpoint {
	libusb_transfer *transfer = nullptr;
	int completed = 0;
};

Endpoint g_in;
Endpoint g_out;

// Guards the start of a read against stop_reads: a read either sees the stop
// before it submits, or its transfer is in flight when stop_reads cancels it.
std::mutex g_read_lock;
bool g_reads_stopped = false;
bool g_read_in_flight = false;

// The reader's receive buffers in usbfs device memory, one mapping for the
// stage and the payload buffer; null while none is mapped.
constexpr size_t kRxAreaBytes = size_t(qv::kStageBytes) + SPP_MAX_DATA;
uint8_t *g_rx_area = nullptr;

// Unmapped before the handle closes, whose file the mapping belongs to.
void free_rx_area()
{
	if (g_rx_area)
		libusb_dev_mem_free(g_dev_handle, g_rx_area, kRxAreaBytes);
	g_rx_area = nullptr;
}

void free_transfers()
{
	for (Endpoint *e : { &g_in, &g_out }) {
		libusb_free_transfer(e->transfer);
		e->transfer = nullptr;
	}
}

bool alloc_transfers()
{
	for (Endpoint *e : { &g_in, &g_out }) {
		e->transfer = libusb_alloc_transfer(0);
		if (!e->transfer) {
			free_transfers();
			return false;
		}
	}
	return true;
}

// Closes the handle (when there is one) and the library, so that the next
// opening starts from nothing.
void close_link()
{
	free_transfers();
	free_rx_area();
	if (g_dev_handle) {
		libusb_close(g_dev_handle);
		g_dev_handle = nullptr;
	}
	libusb_exit(nullptr);
}

void LIBUSB_CALL on_transfer_done(libusb_transfer *transfer)
{
	std::atomic_ref(*static_cast<int *>(transfer->user_data))
	    .store(1, std::memory_order_release);
}

bool completed(Endpoint &e)
{
	return std::atomic_ref(e.completed).load(std::memory_order_acquire) != 0;
}

// Handles libusb's events until the endpoint's transfer has completed. A
// failure of the event handling itself cancels the transfer, which then
// completes as cancelled.
void wait_for_completion(Endpoint &e)
{
	timeval poll_limit{ 1, 0 };
	while (!completed(e)) {
		int r = libusb_handle_events_timeout_completed(nullptr, &poll_limit, &e.completed);
		if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
			libusb_cancel_transfer(e.transfer);
	}
}

// libusb's error code for how a transfer ended, 0 when it completed.
int status_code(libusb_transfer_status status)
{
	switch (status) {
	case LIBUSB_TRANSFER_COMPLETED:
		return 0;
	case LIBUSB_TRANSFER_TIMED_OUT:
		return LIBUSB_ERROR_TIMEOUT;
	case LIBUSB_TRANSFER_STALL:
		return LIBUSB_ERROR_PIPE;
	case LIBUSB_TRANSFER_NO_DEVICE:
		return LIBUSB_ERROR_NO_DEVICE;
	case LIBUSB_TRANSFER_OVERFLOW:
		return LIBUSB_ERROR_OVERFLOW;
	case LIBUSB_TRANSFER_ERROR:
	case LIBUSB_TRANSFER_CANCELLED:
		return LIBUSB_ERROR_IO;
	}
	return LIBUSB_ERROR_OTHER;
}

// Starts the endpoint's transfer: 0, or libusb's error code.
int submit(Endpoint &e, uint8_t endpoint, uint8_t *buf, int len, int timeout_ms)
{
	e.completed = 0;
	libusb_fill_bulk_transfer(e.transfer, g_dev_handle, endpoint, buf, len, on_transfer_done,
	                          &e.completed, static_cast<unsigned int>(timeout_ms));
	return libusb_submit_transfer(e.transfer);
}

enum class Direction { in, out };

// The result of a transfer that ended with code r after moving `moved` bytes:
// the bytes moved, or libusb's error code with a report. On a time-out a read
// returns the bytes that did move (they are part of the stream and would
// otherwise be lost); a write returns 0, since the sender cannot resume a
// packet part-way.
int transfer_result(Direction dir, int r, int moved)
{
	const bool in = dir == Direction::in;
	if (r == 0)
		return moved;
	if (r == LIBUSB_ERROR_TIMEOUT)
		return in ? moved : 0;
	log_print("qv_usb(%d): \n error (%d): usb %s data failed!\n", __LINE__, r,
	       in ? "recv" : "send");
	return r;
}

// While reads are stopped a read returns 0 without a transfer.
int bulk_read(uint8_t *buf, int len, int timeout_ms)
{
	{
		std::lock_guard lk(g_read_lock);
		if (g_reads_stopped)
			return 0;
		int r = submit(g_in, g_endpoint_in, buf, len, timeout_ms);
		if (r < 0)
			return transfer_result(Direction::in, r, 0);
		g_read_in_flight = true;
	}
	wait_for_completion(g_in);
	std::lock_guard lk(g_read_lock);
	g_read_in_flight = false;
	const libusb_transfer &t = *g_in.transfer;
	if (g_reads_stopped && t.status == LIBUSB_TRANSFER_CANCELLED)
		return 0;
	return transfer_result(Direction::in, status_code(t.status), t.actual_length);
}

int bulk_write(uint8_t *buf, int len, int timeout_ms)
{
	int r = submit(g_out, g_endpoint_out, buf, len, timeout_ms);
	if (r < 0)
		return transfer_result(Direction::out, r, 0);
	wait_for_completion(g_out);
	return transfer_result(Direction::out, status_code(g_out.transfer->status),
	                       g_out.transfer->actual_length);
}

} // namespace

int qv_usb_init(void)
{
	{
		std::lock_guard lk(g_read_lock);
		g_reads_stopped = false;
	}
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
	if (!alloc_transfers()) {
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
	return bulk_write(buf, len, timeout_ms);
}

int qv_usb_read(void *, uint8_t *buf, int len, int timeout_ms)
{
	return bulk_read(buf, len, timeout_ms);
}

namespace qv {

RxBuffers usb_rx_buffers()
{
	// The kernel may refuse the mapping (an emulated device, a kernel
	// without it, or its usbfs memory limit reached).
	if (!g_rx_area && g_dev_handle)
		g_rx_area = libusb_dev_mem_alloc(g_dev_handle, kRxAreaBytes);
	if (!g_rx_area)
		return {};
	return { g_rx_area, g_rx_area + kStageBytes };
}

bool usb_rx_in_device_memory()
{
	return g_rx_area != nullptr;
}

void usb_stop_reads()
{
	std::lock_guard lk(g_read_lock);
	g_reads_stopped = true;
	if (g_read_in_flight)
		libusb_cancel_transfer(g_in.transfer);
}

} // namespace qv
