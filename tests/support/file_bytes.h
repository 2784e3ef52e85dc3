// Contents for the files that tests upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

// Deterministic file contents, different from one 512-byte block to the next,
// so that bytes sent at the wrong offset change what the module receives.
std::vector<uint8_t> file_bytes(size_t n, uint8_t seed = 0);

} // namespace qv::test
