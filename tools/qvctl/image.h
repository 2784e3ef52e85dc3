// Frames as images: the pixel layout from the frame's numbers, conversion to
// 8-bit grey or RGB, and PNG output through libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvctl {

enum class PixelFormat { Grey, Yuyv, Rgb };

const char *format_name(PixelFormat f);

// An image ready for PNG: channels 1 (grey) or 3 (RGB), rows packed.
struct Image {
	int width = 0;
	int height = 0;
	int channels = 0;
	std::vector<uint8_t> pixels;
};

// Interprets a frame of width x height pixels, stride bytes per row and size
// bytes in all. Bytes per pixel = stride / width: 1 is grey, 2 is YUYV 4:2:2
// (Y0 U Y1 V per pixel pair; an odd width ends with a half pair, Y U), 3 is
// RGB. On success fills image and returns true; otherwise sets error to a
// message that names the numbers.
bool frame_to_image(int width, int height, int stride, int size, const uint8_t *data, Image &image,
                    PixelFormat &format, std::string &error);

// One YUYV sample to RGB: BT.601, limited range (Y 16-235, U and V 16-240),
// integer arithmetic, clamped to 0-255.
void yuv_to_rgb(int y, int u, int v, uint8_t rgb[3]);

// Writes image as an 8-bit PNG, safely (see output_file.h); false with error
// set when it cannot.
bool write_png(const std::string &path, const Image &image, std::string &error);

} // namespace qvctl
