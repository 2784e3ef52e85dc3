/*
 * Computes repeatable test bytes from each index, its block and the seed.
 */
#include "file_bytes.h"

namespace qv::test {

std::vector<uint8_t> file_bytes(size_t n, uint8_t seed)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(i * 7 + seed + (i >> 9));
	return b;
}

} // namespace qv::test
