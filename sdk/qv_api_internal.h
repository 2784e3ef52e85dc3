// Internals of the device API that tests and the module stand-in reach
// through the library's static form. Nothing here is exported.
#pragma once

#include "qv.h"
#include "spp_internal.h"

#include <cstdint>

namespace qv {

// The link that qv_init opens and qv_uninit closes: by default the USB link.
struct Link {
	int (*open)();
	int (*close)();
	qv_spp_io io;
	// Makes every read return 0 at once, a pending one included, until the
	// next open; null for a link whose reads end soon enough by themselves.
	void (*stop_reads)() = nullptr;
	// The reader's receive buffers for the endpoint of an open link; null
	// (or null buffers) for the endpoint's own.
	RxBuffers (*rx_buffers)() = nullptr;
};

// Replaces the link for the next qv_init; null restores the USB link. Call it
// while disconnected. This is the in-process seam of the tests.
void set_link(const Link *link);

// The USB link's stop_reads.
void usb_stop_reads();

// The USB link's rx_buffers: in usbfs device memory, which the kernel fills
// in place instead of copying each transfer out of its own buffer, where the
// kernel maps it for the device (freed when the link closes); else none, and
// the endpoint allocates ordinary memory.
RxBuffers usb_rx_buffers();

// Whether the open USB link's receive buffers lie in device memory.
bool usb_rx_in_device_memory();

// Tells the reader thread to stop after its current read.
void spp_request_stop(qv_spp *spp);

// The upload checksum: the sum of the little-endian 32-bit words, plus the
// leftover 1 to 3 bytes weighted from the most significant end (b0 << 24 |
// b1 << 16 | b2 << 8 for three), modulo 2^32.
uint32_t calculate_checksum(const uint8_t *bytes, uint32_t length);

} // namespace qv
