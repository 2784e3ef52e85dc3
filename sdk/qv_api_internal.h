// Internals of the device API that tests and the module stand-in reach
// through the library's static form. Nothing here is exported.
#pragma once

#include "qv.h"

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
};

// Replaces the link for the next qv_init; null restores the USB link. Call it
// while disconnected. This is the in-process seam of the tests.
void set_link(const Link *link);

// The USB link's stop_reads.
void usb_stop_reads();

// Tells the reader thread to stop after its current read.
void spp_request_stop(qv_spp *spp);

// The upload checksum: the sum of the little-endian 32-bit words, plus the
// leftover 1 to 3 bytes weighted from the most significant end (b0 << 24 |
// b1 << 16 | b2 << 8 for three), modulo 2^32.
uint32_t calculate_checksum(const uint8_t *bytes, uint32_t length);

} // namespace qv
