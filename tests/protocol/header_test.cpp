// Packet header layout and checksum.

#include "raw_peer.h"

#include <gtest/gtest.h>

using qv::test::header_bytes;
using Bytes = std::vector<uint8_t>;

// One worked header: the arguments for the builder and the 16 bytes they must give on the wire.
struct HeaderCase {
	const char *name;
	uint8_t kind, more;
	uint16_t msg_type;
	uint32_t arg, data_size;
	Bytes expected;

	// Makes gtest name the case in its messages instead of dumping the struct's bytes.
	friend void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }
};

class HeaderBytes : public testing::TestWithParam<HeaderCase>
{
};

// In the bytes the size comes before arg, and the checksum brings the little-endian 16-bit words
// to zero. For PingRequest, 0x00D1 + 0xFEFD + 0x0032 = 0x10000, which is 0 in 16 bits. In the last
// row kind 0xFD keeps its low two bits, 1, and more 0xFF its lowest, so the flags byte is 0x41.
TEST_P(HeaderBytes, MatchTheWorkedExamples)
{
	const auto &c = GetParam();
	EXPECT_EQ(header_bytes(c.kind, c.more, c.msg_type, c.arg, c.data_size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HeaderBytes,
    testing::Values(
        HeaderCase{ "PingRequest",
                    SPP_KIND_REQ,
                    0,
                    50,
                    0,
                    0,
                    { 0xD1, 0x00, 0xFD, 0xFE, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        HeaderCase{ "Response",
                    SPP_KIND_RSP,
                    0,
                    50,
                    7,
                    12,
                    { 0xD1, 0x40, 0xEA, 0xBE, 0, 0, 0x32, 0, 0x0C, 0, 0, 0, 7, 0, 0, 0 } },
        HeaderCase{ "FirstOfTwo",
                    SPP_KIND_REQ,
                    1,
                    50,
                    0,
                    0x200000,
                    { 0xD1, 0x01, 0xDD, 0xFD, 0, 0, 0x32, 0, 0, 0, 0x20, 0, 0, 0, 0, 0 } },
        HeaderCase{ "SecondOfTwo",
                    SPP_KIND_REQ,
                    0,
                    50,
                    0,
                    1,
                    { 0xD1, 0x00, 0xFC, 0xFE, 0, 0, 0x32, 0, 1, 0, 0, 0, 0, 0, 0, 0 } },
        HeaderCase{ "KindAndMoreUseOnlyTheirLowBits",
                    0xFD,
                    0xFF,
                    50,
                    7,
                    12,
                    { 0xD1, 0x41, 0xEA, 0xBD, 0, 0, 0x32, 0, 0x0C, 0, 0, 0, 7, 0, 0, 0 } }),
    [](const auto &info) { return info.param.name; });

TEST(HeaderChecksum, EveryBuiltHeaderSumsToZero)
{
	for (uint8_t kind = 0; kind < 4; kind++)
		for (uint32_t v : { 0u, 1u, 0xFFFFu, 0x200000u, 0xFFFFFFFFu }) {
			spp_header h;
			qv::build_header(kind, v & 1, v & 0xFFFF, v, v >> 3, &h);
			EXPECT_EQ(qv::checksum(&h), 0);
			// A correct sum is not enough for acceptance: a size above SPP_MAX_DATA may be
			// refused, which the largest v, giving 0x1FFFFFFF, allows for.
			EXPECT_TRUE(qv::header_acceptable(h) || h.data_size > SPP_MAX_DATA);
		}
}

// With end-around carry the same words would give 0xFFFF, so this input tells the two sums apart.
TEST(HeaderChecksum, IsAPlainSumWithoutEndAroundCarry)
{
	Bytes b(16, 0xFF);
	spp_header h;
	memcpy(&h, b.data(), 16);
	// Eight words of 0xFFFF sum to 0xFFF8 modulo 65536.
	EXPECT_EQ(qv::checksum(&h), 0xFFF8);
}

TEST(HeaderRecognition, NeedsBothMagicAndZeroSum)
{
	spp_header good;
	qv::build_header(SPP_KIND_IND, 0, 3, 9, 4, &good);
	EXPECT_TRUE(qv::header_acceptable(good));

	spp_header no_magic = good;
	no_magic.magic = 0xD0;
	no_magic.checksum += 1; // keeps the sum at zero
	EXPECT_EQ(qv::checksum(&no_magic), 0);
	EXPECT_FALSE(qv::header_acceptable(no_magic));

	spp_header bad_sum = good;
	// arg goes from 9 to 8, so the sum is off by one while the magic stays right.
	bad_sum.arg ^= 1;
	EXPECT_FALSE(qv::header_acceptable(bad_sum));

	// Reserved bits and a non-zero reserved field do not make a header unacceptable, provided the
	// checksum is made anew after they are set.
	spp_header reserved = good;
	reserved.flags |= SPP_FLAG_RESERVED;
	reserved.reserved = 0x1234;
	qv::seal_header(reserved);
	EXPECT_TRUE(qv::header_acceptable(reserved));
}
