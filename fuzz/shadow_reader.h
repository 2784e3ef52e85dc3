// A model of how the library's reader frames a byte stream, written apart
// from the library so that the fuzz targets can predict every packet it must
// dispatch and compare. It deliberately uses none of the library's wire
// helpers (the header checksum, sealing, resynchronising): a fault in one of
// those would otherwise be made in the model too and go unseen.
//
// The framing it models: gather 16 bytes; they are a header when the first is
// 0xD1, the eight little-endian 16-bit words sum to 0 modulo 65536 and
// data_size is at most 0x200000. A header is followed by data_size payload
// bytes, and then the next header is gathered. 16 bytes that are not a header
// are dropped up to the next 0xD1 among bytes 1 to 15 (all of them when there
// is none), and gathering goes on. A failed transport read, and one that
// claims more than it was asked for, drop the partial packet (drop()). The
// state after a stream does not depend on how it was cut into reads. A header
// is read in blocks of a whole number of USB packets; after 16 bytes without
// any 0xD1 the reader is searching: it then reads a large block and skips to
// the next 0xD1 in it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qvfuzz {

constexpr uint8_t kMagic = 0xD1;
constexpr uint32_t kMaxData = 0x200000;
constexpr size_t kHeaderSize = 16;
// The most the reader asks for in one read for a header, and while searching.
constexpr size_t kHeaderRead = 1024;
constexpr size_t kSearchRead = 64 << 10;

inline uint32_t le16(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

inline uint32_t le32(const uint8_t *p)
{
	return le16(p) | le16(p + 2) << 16;
}

inline void put16(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
}

inline void put32(uint8_t *p, uint32_t v)
{
	put16(p, v);
	put16(p + 2, v >> 16);
}

inline uint16_t word_sum(const uint8_t *h)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < kHeaderSize; i += 2)
		sum += le16(h + i);
	return uint16_t(sum);
}

inline bool acceptable(const uint8_t *h)
{
	return h[0] == kMagic && word_sum(h) == 0 && le32(h + 8) <= kMaxData;
}

// 16 header bytes with flags byte `flags` (kind in bits 6-7, more in bit 0,
// reserved bits 1-5) and a checksum that makes the sum 0.
inline void make_header(uint8_t *h, uint8_t flags, uint16_t reserved, uint16_t msg_type,
                        uint32_t data_size, uint32_t arg)
{
	h[0] = kMagic;
	h[1] = flags;
	put16(h + 2, 0);
	put16(h + 4, reserved);
	put16(h + 6, msg_type);
	put32(h + 8, data_size);
	put32(h + 12, arg);
	put16(h + 2, uint16_t(0x10000 - word_sum(h)));
}

// Fills n bytes with a pattern that seed varies: windows of a fixed table
// whose period (65521, a prime) matches no power-of-two size, copied with
// memcpy because inputs ask for megabytes of it.
inline void pattern(uint8_t *p, size_t n, uint8_t seed)
{
	constexpr size_t kPeriod = 65521;
	static const std::vector<uint8_t> table = [] {
		std::vector<uint8_t> t(2 * kPeriod);
		uint32_t x = 0x9E3779B9u;
		for (auto &b : t) {
			x = x * 1664525u + 1013904223u;
			b = uint8_t(x >> 24);
		}
		memcpy(t.data() + kPeriod, t.data(), kPeriod);
		return t;
	}();
	size_t at = size_t(seed) * 257 % kPeriod;
	while (n) {
		const size_t k = std::min(n, 2 * kPeriod - at);
		memcpy(p, table.data() + at, k);
		p += k;
		n -= k;
		at = (at + k) % kPeriod;
	}
}

struct Packet {
	uint8_t header[kHeaderSize];
	std::vector<uint8_t> payload;
	uint64_t start; // stream offset of the header's first byte
	// Bytes were lost (a header refused, a partial packet forgotten) since
	// the packet before it, after the reader's first packet.
	bool after_break = false;

	uint8_t kind() const { return header[1] >> 6; }
	bool more() const { return header[1] & 1; }
	uint16_t msg_type() const { return uint16_t(le16(header + 6)); }
	uint32_t data_size() const { return le32(header + 8); }
	uint32_t arg() const { return le32(header + 12); }
};

class ShadowReader
{
public:
	// Takes n more bytes of the stream; on_packet(const Packet &) runs for
	// each packet they complete, in order.
	template <typename F>
	void feed(const uint8_t *data, size_t n, F &&on_packet)
	{
		while (n != 0) {
			size_t take;
			if (searching_) {
				// Bytes before the next 0xD1 are skipped.
				const uint8_t *magic = std::find(data, data + n, kMagic);
				position_ += size_t(magic - data);
				n -= size_t(magic - data);
				data = magic;
				if (n == 0)
					break;
				searching_ = false;
			}
			if (!in_payload_) {
				take = std::min(kHeaderSize - held_, n);
				memcpy(packet_.header + held_, data, take);
				held_ += take;
			} else {
				take = std::min<size_t>(
				    packet_.data_size() - packet_.payload.size(), n);
				packet_.payload.insert(packet_.payload.end(), data, data + take);
			}
			position_ += take;
			data += take;
			n -= take;
			settle(on_packet);
		}
	}

	// Forgets the partial packet.
	void drop()
	{
		lost_ = dispatched_;
		in_payload_ = false;
		held_ = 0;
		packet_.payload.clear();
	}

	bool in_payload() const { return in_payload_; }
	// Header bytes held (header state) or payload bytes held.
	size_t held() const { return in_payload_ ? packet_.payload.size() : held_; }
	// Bytes that complete the header or the payload under way.
	size_t missing() const
	{
		return in_payload_ ? packet_.data_size() - packet_.payload.size()
		                   : kHeaderSize - held_;
	}
	bool clean() const { return !in_payload_ && held_ == 0; }
	// The last 16 bytes held no 0xD1, and none has come since.
	bool searching() const { return searching_; }
	// True when a valid header that comes next is taken as it is: gathering
	// a header and no 0xD1 among the bytes held.
	bool ready_for_header() const
	{
		return !in_payload_ && std::find(packet_.header, packet_.header + held_, kMagic) ==
		                           packet_.header + held_;
	}
	uint64_t position() const { return position_; }
	// Whether the reader has completed a packet before the bytes fed here.
	void set_dispatched(bool dispatched) { dispatched_ = dispatched; }

private:
	template <typename F>
	void settle(F &on_packet)
	{
		if (!in_payload_ && held_ == kHeaderSize) {
			if (acceptable(packet_.header)) {
				in_payload_ = true;
				packet_.start = position_ - kHeaderSize;
				packet_.payload.clear();
			} else {
				const uint8_t *next = std::find(
				    packet_.header + 1, packet_.header + kHeaderSize, kMagic);
				held_ = size_t(packet_.header + kHeaderSize - next);
				memmove(packet_.header, next, held_);
				searching_ = held_ == 0;
				lost_ = lost_ || dispatched_;
			}
		}
		if (in_payload_ && packet_.payload.size() == packet_.data_size()) {
			packet_.after_break = lost_;
			dispatched_ = true;
			lost_ = false;
			on_packet(static_cast<const Packet &>(packet_));
			in_payload_ = false;
			held_ = 0;
			packet_.payload.clear();
		}
	}

	Packet packet_{};
	bool in_payload_ = false;
	bool searching_ = false;
	bool dispatched_ = false;
	bool lost_ = false;
	size_t held_ = 0;
	uint64_t position_ = 0;
};

} // namespace qvfuzz
