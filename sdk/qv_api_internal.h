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
};

// Replaces the link for the next qv_init; null restores the USB link. Call it
// while disconnected. This is the in-process seam of the tests.
void set_link(const Link *link);

// The upload checksum: the sum of the little-endian 32-bit words, plus the
// leftover 1 to 3 bytes weighted from the most significant end (b0 << 24 |
// b1 << 16 | b2 << 8 for three), modulo 2^32.
uint32_t calculate_checksum(const uint8_t *bytes, uint32_t length);

} // namespace qv
