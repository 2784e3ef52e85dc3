// The box-device payloads: what the module sends, and their decoding.
#include "module.h"

#include "detail.h"

#include <algorithm>

namespace qv::sim {

using detail::load_le32;

namespace {

void store_le32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = uint8_t(v >> (8 * i));
}

} // namespace

BoxPayload make_boxes(uint32_t device, uint32_t sequence, int width, int height)
{
	BoxPayload p{ device, sequence, {} };
	// The count cycles with the sequence: 16 gives 16 boxes, 17 gives none again, so empty and
	// full payloads both occur.
	const uint32_t count = sequence % (kMaxBoxes + 1);
	// Sizes below 1 are raised to 1, because both are divisors in the modulo steps below.
	const uint32_t w = uint32_t(std::max(width, 1)), h = uint32_t(std::max(height, 1));
	for (uint32_t i = 0; i < count; i++) {
		// Unsigned arithmetic wraps by definition, so equal arguments give equal boxes on every
		// run.
		uint32_t seed = sequence * 2654435761u + i * 40503u + device * 977u;
		Box b;
		b.x = int32_t(seed % w);
		b.y = int32_t((seed >> 8) % h);
		// x is below w, so the divisor is at least 1 and the box ends inside the frame: with w 640
		// and x 639 the width can only be 1.
		b.w = int32_t(1 + (seed >> 4) % (w - uint32_t(b.x)));
		b.h = int32_t(1 + (seed >> 12) % (h - uint32_t(b.y)));
		p.boxes.push_back(b);
	}
	return p;
}

std::vector<uint8_t> encode_boxes(const BoxPayload &p)
{
	// The clamped count sets both the buffer size and the count word, so boxes past kMaxBoxes are
	// dropped consistently.
	const size_t count = std::min<size_t>(p.boxes.size(), kMaxBoxes);
	std::vector<uint8_t> out(kBoxHeaderSize + 16 * count + 4);
	store_le32(&out[0], kBoxMagic);
	store_le32(&out[4], p.device);
	store_le32(&out[8], p.sequence);
	store_le32(&out[12], uint32_t(count));
	for (size_t i = 0; i < count; i++) {
		const Box &b = p.boxes[i];
		uint8_t *at = &out[kBoxHeaderSize + 16 * i];
		store_le32(at, uint32_t(b.x));
		store_le32(at + 4, uint32_t(b.y));
		store_le32(at + 8, uint32_t(b.w));
		store_le32(at + 12, uint32_t(b.h));
	}
	const size_t body = out.size() - 4;
	store_le32(&out[body], checksum_of({ out.data(), body }));
	return out;
}

std::optional<BoxPayload> decode_boxes(const uint8_t *data, size_t available)
{
	// The length test must precede load_le32, which reads four bytes unconditionally.
	if (!data || available < kBoxHeaderSize + 4 || load_le32(data) != kBoxMagic)
		return std::nullopt;
	const uint32_t count = load_le32(data + 12);
	// Bounding the count first limits body to 272 bytes, whatever the word claims.
	if (count > kMaxBoxes)
		return std::nullopt;
	const size_t body = kBoxHeaderSize + 16 * size_t(count);
	if (available < body + 4 || checksum_of({ data, body }) != load_le32(data + body))
		return std::nullopt;
	BoxPayload p{ load_le32(data + 4), load_le32(data + 8), {} };
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *at = data + kBoxHeaderSize + 16 * i;
		p.boxes.push_back({ int32_t(load_le32(at)), int32_t(load_le32(at + 4)),
		                    int32_t(load_le32(at + 8)), int32_t(load_le32(at + 12)) });
	}
	return p;
}

} // namespace qv::sim
