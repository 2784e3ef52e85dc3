// Packet header helpers shared by the protocol, the module stand-in and tests.
#pragma once

#include "qv.h"

#include <cstdint>

namespace qv {

// Fills all 16 bytes of h; kind and more use their low 2 bits and low bit.
void build_header(uint8_t kind, uint8_t more, uint16_t msg_type, uint32_t arg, uint32_t data_size,
                  spp_header *h);

// Sum of the header's eight little-endian 16-bit words, modulo 65536.
uint16_t checksum(const spp_header *h);

// Sets h's checksum so that the header sums to zero: after a change to any
// other field, such as the reserved bits.
void seal_header(spp_header &h);

// The 16 bytes at header are not a header: moves those from the next magic
// byte on to the front and returns how many were kept (0 without one).
uint32_t resynchronise(uint8_t *header);

inline uint8_t header_kind(const spp_header &h)
{
	return h.flags >> SPP_FLAG_KIND_SHIFT;
}

inline bool header_more(const spp_header &h)
{
	return h.flags & SPP_FLAG_MORE;
}

// What the reader accepts as a header: the magic, a zero sum, and a payload
// that fits one receive buffer.
inline bool header_acceptable(const spp_header &h)
{
	return h.magic == SPP_MAGIC && checksum(&h) == 0 && h.data_size <= SPP_MAX_DATA;
}

} // namespace qv
