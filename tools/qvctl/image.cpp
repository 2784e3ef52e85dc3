/*
 * Turns a raw frame into packed grey or RGB rows and writes them as a PNG. frame_to_image derives
 * the layout from stride and width, checks the sizes, then copies each row or converts it sample
 * by sample through yuv_to_rgb. write_png passes write_png_stream to write_output_file as a
 * callback, so the libpng code sees only an open stream.
 */
#include "image.h"
#include "output_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvctl {

const char *format_name(PixelFormat f)
{
	switch (f) {
	case PixelFormat::Grey:
		return "grey";
	case PixelFormat::Yuyv:
		return "yuyv422";
	case PixelFormat::Rgb:
		return "rgb24";
	}
	return "?";
}

static uint8_t clamp255(int v)
{
	return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The weights are scaled by 256, and the added 128 rounds before the shift. With u = v = 128, y =
// 235 gives (298 * 219 + 128) >> 8 = 255 and y = 16 gives 0; y = 255 would give 278, so the clamp
// is needed.
void yuv_to_rgb(int y, int u, int v, uint8_t rgb[3])
{
	const int c = y - 16, d = u - 128, e = v - 128;
	rgb[0] = clamp255((298 * c + 409 * e + 128) >> 8);
	rgb[1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
	rgb[2] = clamp255((298 * c + 516 * d + 128) >> 8);
}

bool frame_to_image(int width, int height, int stride, int size, const uint8_t *data, Image &image,
                    PixelFormat &format, std::string &error)
{
	char msg[200];
	if (width <= 0 || height <= 0 || stride <= 0 || !data) {
		snprintf(msg, sizeof(msg), "frame has no pixels: width %d, height %d, stride %d",
		         width, height, stride);
		error = msg;
		return false;
	}
	const int bpp = stride / width;
	// Rows with padding are refused, since the layout is known only from an exact quotient: width
	// 640 takes stride 640, 1280 or 1920, but not 1300.
	if (stride % width != 0 || bpp < 1 || bpp > 3) {
		snprintf(msg, sizeof(msg),
		         "unsupported pixel layout: stride %d / width %d is not 1 (grey), "
		         "2 (YUYV 4:2:2) or 3 (RGB) bytes per pixel",
		         stride, width);
		error = msg;
		return false;
	}
	// The product is taken in 64 bits because stride * height can exceed an int. Bytes beyond the
	// last row are allowed and ignored.
	if (int64_t(stride) * height > size) {
		snprintf(msg, sizeof(msg),
		         "frame too short: %d bytes, but stride %d x height %d needs %lld", size,
		         stride, height, static_cast<long long>(int64_t(stride) * height));
		error = msg;
		return false;
	}

	// Reached only when all checks have passed, so a refused frame leaves format and image as they
	// were.
	format = bpp == 1 ? PixelFormat::Grey : bpp == 2 ? PixelFormat::Yuyv : PixelFormat::Rgb;
	image.width = width;
	image.height = height;
	image.channels = bpp == 1 ? 1 : 3;
	const size_t row_bytes = size_t(width) * image.channels;
	image.pixels.resize(row_bytes * height);
	for (int y = 0; y < height; y++) {
		const uint8_t *src = data + size_t(stride) * y;
		uint8_t *dst = image.pixels.data() + row_bytes * y;
		// For grey and RGB, stride equals width * bpp, which is row_bytes, so the whole row is
		// copied as it is.
		if (format != PixelFormat::Yuyv) {
			memcpy(dst, src, row_bytes);
			continue;
		}
		for (int x = 0; x < width; x++) {
			// Two neighbouring pixels share one U and V. For x = 3 the pair starts at byte 4: Y at
			// 6, U at 5, V at 7. With width 5 and stride 10, x = 4 has U at 9, but V would be at
			// 11, past the row.
			const int pair = 4 * (x / 2);
			const int u = src[pair + 1];
			// The half pair that ends an odd width has no V: neutral.
			const int v = pair + 3 < stride ? src[pair + 3] : 128;
			yuv_to_rgb(src[2 * x], u, v, dst + 3 * x);
		}
	}
	return true;
}

// The PNG of image on f. A failed write names the system's reason, other
// failures libpng's message.
static bool write_png_stream(FILE *f, const Image &image, std::string &error)
{
	png_image png;
	// libpng's simplified API wants the structure zeroed, with its version set, before the first
	// call.
	memset(&png, 0, sizeof(png));
	png.version = PNG_IMAGE_VERSION;
	png.width = static_cast<png_uint_32>(image.width);
	png.height = static_cast<png_uint_32>(image.height);
	png.format = image.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;

	// Cleared first, so that an old error is not taken for the reason of this write, and saved
	// right after the call, before other calls can change it.
	errno = 0;
	const int ok = png_image_write_to_stdio(&png, f, 0, image.pixels.data(),
	                                        image.width * image.channels, nullptr);
	const int write_errno = errno;
	if (!ok)
		error = ferror(f) && write_errno != 0 ? std::string(strerror(write_errno))
		                                      : "libpng: " + std::string(png.message);
	png_image_free(&png);
	return ok;
}

bool write_png(const std::string &path, const Image &image, std::string &error)
{
	return write_output_file(
	    path, [&image](FILE *f, std::string &e) { return write_png_stream(f, image, e); },
	    error);
}

} // namespace qvctl
