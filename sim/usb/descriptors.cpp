// Descriptor blobs for emulated devices, laid out as the USB 2.0 standard
// descriptors (little-endian), as sysfs shows them.
#include "usb_device.h"

namespace qv::sim {

namespace {

void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back(static_cast<uint8_t>(x & 0xFF));
	v.push_back(static_cast<uint8_t>(x >> 8));
}

} // namespace

Descriptors &Descriptors::interface(uint8_t number, uint8_t alt_setting, uint8_t cls,
                                    uint8_t subclass, uint8_t protocol)
{
	// Kept by number, so several alternate settings of one interface count once in the
	// configuration's bNumInterfaces.
	interfaces_.insert(number);
	// Offset of this descriptor in body_, where endpoint() finds the count to raise.
	last_interface_ = body_.size();
	body_.insert(body_.end(), { 9, 4, number, alt_setting, 0, cls, subclass, protocol, 0 });
	return *this;
}

Descriptors &Descriptors::endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet)
{
	// SIZE_MAX means no interface has been added yet, so there is no count to raise. Bytes added
	// by raw() do not move the offset.
	if (last_interface_ != SIZE_MAX)
		body_[last_interface_ + 4]++; // bNumEndpoints
	body_.insert(body_.end(), { 7, 5, address, attributes });
	put16(body_, max_packet);
	body_.push_back(0); // bInterval
	return *this;
}

Descriptors &Descriptors::raw(std::vector<uint8_t> bytes)
{
	body_.insert(body_.end(), bytes.begin(), bytes.end());
	return *this;
}

std::vector<uint8_t> Descriptors::blob(uint8_t config_value) const
{
	std::vector<uint8_t> v{ 18, 1 };
	put16(v, 0x0200);                   // bcdUSB
	v.insert(v.end(), { 0, 0, 0, 64 }); // class, subclass, protocol, bMaxPacketSize0
	put16(v, QV_USB_VENDOR_ID);
	put16(v, QV_USB_PRODUCT_ID);
	put16(v, 0x0100);                  // bcdDevice
	v.insert(v.end(), { 0, 0, 0, 1 }); // string indexes, bNumConfigurations

	v.insert(v.end(), { 9, 2 });
	// Covers this 9-byte header and the body, not the device descriptor: for module(), 9 + 9 + 7 +
	// 7 = 32. The field is 16 bits wide, so the body must stay within 65526 bytes.
	put16(v, static_cast<uint16_t>(9 + body_.size())); // wTotalLength
	v.insert(v.end(), { static_cast<uint8_t>(interfaces_.size()), config_value, 0, 0x80, 50 });
	v.insert(v.end(), body_.begin(), body_.end());
	return v;
}

std::map<uint8_t, uint16_t> Descriptors::packet_sizes(std::span<const uint8_t> blob)
{
	constexpr uint8_t kEndpointType = 5;
	std::map<uint8_t, uint16_t> sizes;
	for (size_t at = 0; at + 2 <= blob.size();) {
		const uint8_t length = blob[at];
		// A length below 2 could stall the walk, and one past the end would read outside the blob;
		// sizes found so far are still returned.
		if (length < 2 || at + length > blob.size())
			break;
		// Bits 0-10 hold the packet size, the bits above are dropped: 0x1400 gives 0x400, 1024
		// bytes. When an address repeats, the last descriptor wins.
		if (blob[at + 1] == kEndpointType && length >= 7)
			sizes[blob[at + 2]] =
			    static_cast<uint16_t>((blob[at + 4] | blob[at + 5] << 8) & 0x7FF);
		at += length;
	}
	return sizes;
}

Descriptors Descriptors::module()
{
	Descriptors d;
	// Bit 7 of the address is the direction: 0x81 is IN (to the host), 0x01 is OUT.
	d.interface(0, 0, QV_USB_INTERFACE_CLASS).endpoint(0x81).endpoint(0x01);
	return d;
}

} // namespace qv::sim
