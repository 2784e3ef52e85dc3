// What the stand-in's source files share and its users need not see.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::sim::detail {

using Clock = std::chrono::steady_clock;

// Each transport call waits at most this long, so that the threads notice a
// stop or a vanish promptly.
constexpr int kIoTimeoutMs = 100;

inline uint32_t load_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace qv::sim::detail
