/*
 * Builds the two blocks that describe a FunctionFS function by appending little-endian fields to a
 * byte vector, whatever the machine's own byte order. The total length sits near the front but is
 * known only at the end, so both builders put a zero there and patch it last. Nothing here does
 * I/O; the caller gets plain bytes to write.
 */
#include "functionfs.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace qv::sim {

namespace {

constexpr uint8_t kBulkIn = USB_DIR_IN | 1;
constexpr uint8_t kBulkOut = USB_DIR_OUT | 2;

void put_le16(std::vector<uint8_t> &out, uint16_t v)
{
	out.push_back(static_cast<uint8_t>(v));
	out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_le32(std::vector<uint8_t> &out, uint32_t v)
{
	put_le16(out, static_cast<uint16_t>(v));
	put_le16(out, static_cast<uint16_t>(v >> 16));
}

void set_le32(std::vector<uint8_t> &out, size_t offset, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		out[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_interface(std::vector<uint8_t> &out)
{
	out.insert(out.end(), { USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2,
	                        USB_CLASS_VENDOR_SPEC, 0, 0, 1 });
}

void put_bulk_endpoint(std::vector<uint8_t> &out, uint8_t address, uint16_t max_packet)
{
	// These four bytes, two of max_packet and one of bInterval make the 7 that
	// USB_DT_ENDPOINT_SIZE announces.
	out.insert(out.end(),
	           { USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK });
	put_le16(out, max_packet);
	out.push_back(0); // bInterval
}

void put_speed_set(std::vector<uint8_t> &out, uint16_t max_packet)
{
	put_interface(out);
	put_bulk_endpoint(out, kBulkIn, max_packet);
	put_bulk_endpoint(out, kBulkOut, max_packet);
}

} // namespace

std::vector<uint8_t> ffs_descriptors()
{
	// One interface and two endpoints; must match what put_speed_set appends, as the kernel parses
	// by this count.
	constexpr uint32_t kDescriptorsPerSet = 3;
	std::vector<uint8_t> out;
	put_le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
	put_le32(out, 0); // length, set below
	put_le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
	put_le32(out, kDescriptorsPerSet);
	put_le32(out, kDescriptorsPerSet);
	put_speed_set(out, 64);
	put_speed_set(out, 512);
	// Offset 4 is just past the magic. The length covers the whole block: 20 header bytes and two
	// sets of 9 + 7 + 7 give 66.
	set_le32(out, 4, static_cast<uint32_t>(out.size()));
	return out;
}

std::vector<uint8_t> ffs_strings(const std::string &interface_name)
{
	std::vector<uint8_t> out;
	put_le32(out, FUNCTIONFS_STRINGS_MAGIC);
	put_le32(out, 0); // length, set below
	put_le32(out, 1); // strings per language
	put_le32(out, 1); // languages
	put_le16(out, 0x0409);
	out.insert(out.end(), interface_name.begin(), interface_name.end());
	out.push_back(0);
	set_le32(out, 4, static_cast<uint32_t>(out.size()));
	return out;
}

} // namespace qv::sim
