// The blocks a FunctionFS function writes to its ep0 before it can be bound:
// descriptors and strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::sim {

// FUNCTIONFS_DESCRIPTORS_MAGIC_V2 with a full-speed (64-byte packets) and a
// high-speed (512-byte packets) set, each: interface 0 of class 0xFF with
// string 1, bulk IN 0x81, then bulk OUT 0x02. FunctionFS numbers the
// endpoint files in this order: ep1 is IN, ep2 is OUT.
std::vector<uint8_t> ffs_descriptors();

// One language (0x0409) with one string, the interface's. The block is
// exactly as long as its strings: FunctionFS refuses a byte more.
std::vector<uint8_t> ffs_strings(const std::string &interface_name);

} // namespace qv::sim
