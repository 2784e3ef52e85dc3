// The upload checksum's worked values, shared by the tests of the library's
// checksum and of the module stand-in's.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::test {

struct ChecksumCase {
	std::vector<uint8_t> bytes;
	uint32_t sum;
};

inline const std::vector<ChecksumCase> &upload_checksum_cases()
{
	static const std::vector<ChecksumCase> cases = {
		{ {}, 0 },
		{ { 0x61, 0x62, 0x63 }, 0x61626300 },
		{ { 0x61, 0x62, 0x63, 0x64 }, 0x64636261 },
		{ { 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67 }, 0xC9C9C961 },
		{ { 0xFF, 0xFF, 0xFF, 0xFF, 0x80 }, 0x00007FFF },
		{ { 0x61, 0x62, 0x63, 0x64, 0x65 }, 0x6463C761 },
	};
	return cases;
}

} // namespace qv::test
