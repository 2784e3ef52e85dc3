// bulk_listen MS: reads whatever the module sends on its bulk IN endpoint for
// MS milliseconds, sending nothing itself, and prints "listened: BYTES bytes
// in MS ms". A test's own process for telling, from outside a qvctl run,
// whether the module still streams. Exit status 1 when the module cannot be
// opened or a read fails, 2 on a usage error.
#include "qv.h"

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr unsigned char kBulkIn = 0x81;

// Bytes that arrived within the window; -1 when the link failed.
long long listen(libusb_device_handle *dev, std::chrono::milliseconds window)
{
	using Clock = std::chrono::steady_clock;
	const auto end = Clock::now() + window;
	// Whole 512-byte packets, so that a transfer never overflows the buffer.
	std::vector<unsigned char> buf(64 * 1024);
	long long total = 0;
	for (auto now = Clock::now(); now < end; now = Clock::now()) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
		int moved = 0;
		const int r = libusb_bulk_transfer(dev, kBulkIn, buf.data(), int(buf.size()),
		                                   &moved, unsigned(left.count()));
		total += moved;
		if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) {
			fprintf(stderr, "bulk_listen: read failed: %s\n", libusb_error_name(r));
			return -1;
		}
	}
	return total;
}

} // namespace

int main(int argc, char **argv)
{
	const long ms = argc == 2 ? strtol(argv[1], nullptr, 10) : 0;
	if (ms <= 0) {
		fputs("usage: bulk_listen MILLISECONDS\n", stderr);
		return 2;
	}
	libusb_context *ctx = nullptr;
	if (libusb_init(&ctx) != 0) {
		fputs("bulk_listen: libusb_init failed\n", stderr);
		return 1;
	}
	libusb_device_handle *dev =
	    libusb_open_device_with_vid_pid(ctx, QV_USB_VENDOR_ID, QV_USB_PRODUCT_ID);
	long long bytes = -1;
	if (dev && libusb_claim_interface(dev, 0) == 0) {
		bytes = listen(dev, std::chrono::milliseconds(ms));
		libusb_release_interface(dev, 0);
	} else {
		fputs("bulk_listen: cannot open the module\n", stderr);
	}
	if (dev)
		libusb_close(dev);
	libusb_exit(ctx);
	if (bytes < 0)
		return 1;
	printf("listened: %lld bytes in %ld ms\n", bytes, ms);
	return 0;
}
