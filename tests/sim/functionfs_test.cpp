// The blocks written to ep0 must be exactly what FunctionFS parses: a length
// field that disagrees with the bytes, a count that disagrees with the
// descriptors or a string block one byte too long makes the kernel refuse
// them with EINVAL, and the endpoint order decides which file is IN.
#include "functionfs.h"

#include <gtest/gtest.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <string>
#include <vector>

namespace {

using qv::sim::ffs_descriptors;
using qv::sim::ffs_strings;

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
	return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The descriptors of one speed's set: each starts at a bLength boundary.
std::vector<std::vector<uint8_t>> split(const std::vector<uint8_t> &b, size_t at, uint32_t count)
{
	std::vector<std::vector<uint8_t>> out;
	for (uint32_t i = 0; i < count; i++) {
		EXPECT_LT(at, b.size());
		if (at >= b.size() || b[at] == 0)
			break;
		out.emplace_back(b.begin() + at, b.begin() + at + b[at]);
		at += b[at];
	}
	return out;
}

constexpr size_t kHeader = 20; // magic, length, flags, fs_count, hs_count

TEST(FunctionFsDescriptors, HeaderMatchesTheBlock)
{
	const auto b = ffs_descriptors();
	ASSERT_GE(b.size(), kHeader);
	EXPECT_EQ(le32(b, 0), static_cast<uint32_t>(FUNCTIONFS_DESCRIPTORS_MAGIC_V2));
	EXPECT_EQ(le32(b, 4), b.size());
	EXPECT_EQ(le32(b, 8),
	          static_cast<uint32_t>(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC));
	const auto fs = split(b, kHeader, le32(b, 12));
	size_t fs_bytes = 0;
	for (const auto &d : fs)
		fs_bytes += d.size();
	const auto hs = split(b, kHeader + fs_bytes, le32(b, 16));
	size_t hs_bytes = 0;
	for (const auto &d : hs)
		hs_bytes += d.size();
	EXPECT_EQ(kHeader + fs_bytes + hs_bytes, b.size());
}

struct SpeedCase {
	const char *name;
	int set; // 0 full speed, 1 high speed
	uint16_t max_packet;
};

void PrintTo(const SpeedCase &c, std::ostream *os)
{
	*os << c.name;
}

class FunctionFsSpeedSet : public testing::TestWithParam<SpeedCase>
{
};

TEST_P(FunctionFsSpeedSet, OneVendorInterfaceWithBulkInThenBulkOut)
{
	const auto b = ffs_descriptors();
	const auto fs = split(b, kHeader, le32(b, 12));
	size_t at = kHeader;
	if (GetParam().set == 1)
		for (const auto &d : fs)
			at += d.size();
	const auto set = split(b, at, le32(b, 12 + 4 * GetParam().set));
	ASSERT_EQ(set.size(), 3u);

	const auto &intf = set[0];
	ASSERT_EQ(intf.size(), USB_DT_INTERFACE_SIZE);
	EXPECT_EQ(intf[1], USB_DT_INTERFACE);
	EXPECT_EQ(intf[4], 2); // bNumEndpoints
	EXPECT_EQ(intf[5], USB_CLASS_VENDOR_SPEC);
	EXPECT_EQ(intf[8], 1); // iInterface: the one string

	const uint8_t directions[] = { USB_DIR_IN, USB_DIR_OUT };
	for (int i = 0; i < 2; i++) {
		const auto &ep = set[1 + i];
		ASSERT_EQ(ep.size(), USB_DT_ENDPOINT_SIZE);
		EXPECT_EQ(ep[1], USB_DT_ENDPOINT);
		EXPECT_EQ(ep[2] & USB_ENDPOINT_DIR_MASK, directions[i]);
		EXPECT_EQ(ep[3], USB_ENDPOINT_XFER_BULK);
		EXPECT_EQ(ep[4] | ep[5] << 8, GetParam().max_packet);
	}
}

INSTANTIATE_TEST_SUITE_P(Speeds, FunctionFsSpeedSet,
                         testing::Values(SpeedCase{ "Full", 0, 64 }, SpeedCase{ "High", 1, 512 }),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FunctionFsStrings, BlockIsExactlyAsLongAsItsString)
{
	for (const std::string name : { "", "qv", "a longer interface name" }) {
		const auto b = ffs_strings(name);
		const size_t expected = 16 + 2 + name.size() + 1; // header, language, string, NUL
		ASSERT_EQ(b.size(), expected) << name;
		EXPECT_EQ(le32(b, 0), static_cast<uint32_t>(FUNCTIONFS_STRINGS_MAGIC));
		EXPECT_EQ(le32(b, 4), expected);
		EXPECT_EQ(le32(b, 8), 1u);  // strings per language
		EXPECT_EQ(le32(b, 12), 1u); // languages
		EXPECT_EQ(b[16] | b[17] << 8, 0x0409);
		EXPECT_EQ(std::string(b.begin() + 18, b.end() - 1), name);
		EXPECT_EQ(b.back(), 0);
	}
}

} // namespace
