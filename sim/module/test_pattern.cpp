// The YUYV test pattern that video frames and frame data answers carry.
#include "module.h"

namespace qv::sim {

namespace {

// Eight bars of 75 % colour, as Y, U, V.
constexpr uint8_t kBars[8][3] = {
	{ 180, 128, 128 }, { 162, 44, 142 }, { 131, 156, 44 }, { 112, 72, 58 },
	{ 84, 184, 198 },  { 65, 100, 212 }, { 35, 212, 114 }, { 16, 128, 128 },
};

} // namespace

std::vector<uint8_t> test_pattern(int width, int height, uint32_t sequence)
{
	if (width < 1 || height < 1 || 2 * uint64_t(width) * uint64_t(height) > kMaxFrameBytes)
		return {};
	const size_t stride = 2 * size_t(width);
	std::vector<uint8_t> frame(stride * height);
	for (int y = 0; y < height; y++) {
		uint8_t *row = frame.data() + stride * y;
		for (int x = 0; x < width; x++) {
			const uint32_t shifted =
			    uint32_t((x + uint64_t(width) - sequence % width) % width);
			const uint8_t *bar = kBars[shifted * 8 / width];
			row[2 * x] = uint8_t(bar[0] + (x + y + sequence) % 16);
			row[2 * x + 1] = (x % 2 == 0) ? bar[1] : bar[2];
		}
	}
	return frame;
}

} // namespace qv::sim
