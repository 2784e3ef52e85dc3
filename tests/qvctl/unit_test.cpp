// qvctl's pieces without a module: frames to images, PNG output, JSON text,
// line prefixes, the words for connection faults.
#include "connect_fault.h"
#include "image.h"
#include "json.h"
#include "json_value.h"
#include "line_prefix.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

using qv::test::test_temp_dir;

namespace {

using qvctl::Image;
using qvctl::PixelFormat;

struct Converted {
	bool ok;
	Image image;
	PixelFormat format{};
	std::string error;
};

// The frame's size is that of data, so a test makes a frame too short simply by passing fewer
// bytes than stride * height.
Converted convert(int width, int height, int stride, const std::vector<uint8_t> &data)
{
	Converted c;
	c.ok = qvctl::frame_to_image(width, height, stride, int(data.size()), data.data(), c.image,
	                             c.format, c.error);
	return c;
}

// Reads a PNG back as 8-bit channels (1 or 3 per pixel, as stored).
bool read_png(const std::string &path, Image &out)
{
	png_image png;
	memset(&png, 0, sizeof(png));
	png.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&png, path.c_str()))
		return false;
	// Taken from the file's own format before png.format is replaced by the wanted one, so a grey
	// PNG comes back with one channel and the round trip can compare channel counts.
	out.channels = (png.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
	png.format = out.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
	out.width = int(png.width);
	out.height = int(png.height);
	out.pixels.resize(PNG_IMAGE_SIZE(png));
	bool ok = png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr);
	png_image_free(&png);
	return ok;
}

TEST(FrameToImage, OneBytePerPixelIsGreyAndPassesThrough)
{
	std::vector<uint8_t> data = { 0, 1, 2, 3, 4, 5 };
	// A stride of 3 over a width of 3 is one byte per pixel; the format has to be told from such
	// numbers, as convert() passes no other hint.
	auto c = convert(3, 2, 3, data);
	ASSERT_TRUE(c.ok) << c.error;
	EXPECT_EQ(c.format, PixelFormat::Grey);
	EXPECT_EQ(c.image.channels, 1);
	EXPECT_EQ(c.image.pixels, data);
}

TEST(FrameToImage, ThreeBytesPerPixelIsRgbAndPassesThrough)
{
	std::vector<uint8_t> data(2 * 2 * 3);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 20);
	auto c = convert(2, 2, 6, data);
	ASSERT_TRUE(c.ok) << c.error;
	EXPECT_EQ(c.format, PixelFormat::Rgb);
	EXPECT_EQ(c.image.channels, 3);
	EXPECT_EQ(c.image.pixels, data);
}

TEST(FrameToImage, TwoBytesPerPixelIsYuyvInLimitedRange)
{
	// Black, white, then 75 % yellow as the stand-in's bars have it.
	std::vector<uint8_t> data = { 16, 128, 235, 128, 162, 44, 162, 142 };
	// Pixels share U and V in pairs. In the second pair, Y 162, U 44 and V 142 give about 192, 192
	// and 1 by the BT.601 limited-range formula, inside the margin of 2 below.
	auto c = convert(4, 1, 8, data);
	ASSERT_TRUE(c.ok) << c.error;
	EXPECT_EQ(c.format, PixelFormat::Yuyv);
	ASSERT_EQ(c.image.channels, 3);
	const auto &p = c.image.pixels;
	EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 3),
	          (std::vector<uint8_t>{ 0, 0, 0 }));
	EXPECT_EQ(std::vector<uint8_t>(p.begin() + 3, p.begin() + 6),
	          (std::vector<uint8_t>{ 255, 255, 255 }));
	// 75 % yellow: red and green near 191, blue near 0.
	EXPECT_NEAR(p[6], 191, 2);
	EXPECT_NEAR(p[7], 191, 2);
	EXPECT_NEAR(p[8], 0, 2);
	EXPECT_EQ(p[9], p[6]);
}

TEST(FrameToImage, OddYuyvWidthEndsWithAHalfPairOfNeutralV)
{
	// Width 3: a whole pair, then Y U for the last pixel.
	std::vector<uint8_t> data = { 100, 128, 100, 128, 200, 128 };
	// The row ends after the U of the third pixel, so the conversion has to use 128 for V. All
	// chroma here is neutral, and the expected grey comes from yuv_to_rgb() itself.
	auto c = convert(3, 1, 6, data);
	ASSERT_TRUE(c.ok) << c.error;
	uint8_t grey[3];
	qvctl::yuv_to_rgb(200, 128, 128, grey);
	EXPECT_EQ(c.image.pixels[6], grey[0]);
	EXPECT_EQ(c.image.pixels[7], grey[1]);
	EXPECT_EQ(c.image.pixels[8], grey[2]);
}

TEST(FrameToImage, FourBytesPerPixelIsAnErrorThatNamesTheNumbers)
{
	// The buffer is a full 2560 * 2 bytes, so only the four bytes per pixel can be the reason for
	// the error.
	std::vector<uint8_t> data(2560 * 2);
	auto c = convert(640, 2, 2560, data);
	EXPECT_FALSE(c.ok);
	EXPECT_NE(c.error.find("2560"), std::string::npos) << c.error;
	EXPECT_NE(c.error.find("640"), std::string::npos) << c.error;
}

TEST(FrameToImage, StrideThatIsNoMultipleOfTheWidthIsAnError)
{
	// 1281 / 640 is 2 in integer division, so a check of the quotient alone would take this for
	// YUYV; the remainder of 1 must be noticed.
	std::vector<uint8_t> data(1281 * 2);
	auto c = convert(640, 2, 1281, data);
	EXPECT_FALSE(c.ok);
	EXPECT_NE(c.error.find("1281"), std::string::npos) << c.error;
}

TEST(FrameToImage, FrameShorterThanStrideTimesHeightIsAnError)
{
	// A stride of 8 over 4 pixels is valid YUYV, but two rows need 16 bytes and only 10 are there.
	std::vector<uint8_t> data(10);
	auto c = convert(4, 2, 8, data);
	EXPECT_FALSE(c.ok);
	EXPECT_NE(c.error.find("10 bytes"), std::string::npos) << c.error;
}

TEST(FrameToImage, ZeroWidthIsAnError)
{
	std::vector<uint8_t> data(8);
	EXPECT_FALSE(convert(0, 2, 8, data).ok);
}

TEST(WritePng, RgbAndGreyImagesReadBackUnchanged)
{
	for (int channels : { 1, 3 }) {
		Image img;
		img.width = 5;
		img.height = 3;
		img.channels = channels;
		img.pixels.resize(size_t(5 * 3 * channels));
		for (size_t i = 0; i < img.pixels.size(); i++)
			img.pixels[i] = uint8_t(i * 7);
		const std::string path = test_temp_dir().file("roundtrip.png");
		std::string error;
		ASSERT_TRUE(qvctl::write_png(path, img, error)) << error;
		Image back;
		ASSERT_TRUE(read_png(path, back));
		remove(path.c_str());
		EXPECT_EQ(back.width, 5);
		EXPECT_EQ(back.height, 3);
		EXPECT_EQ(back.channels, channels);
		EXPECT_EQ(back.pixels, img.pixels);
	}
}

TEST(WritePng, UnwritablePathIsAnErrorNamingIt)
{
	Image img{ 1, 1, 1, { 0 } };
	std::string error;
	EXPECT_FALSE(qvctl::write_png("/nonexistent-dir/x.png", img, error));
	EXPECT_NE(error.find("/nonexistent-dir/x.png"), std::string::npos) << error;
}

TEST(JsonObject, EscapesControlCharactersQuotesAndInvalidUtf8)
{
	qvctl::JsonObject j;
	// Holds a quote, a backslash, control characters, a valid two-byte sequence, FF, which UTF-8
	// never uses, and E0 80 80, an overlong form.
	const std::string odd = std::string("a\"b\\c\n\t\x01 \xc3\xa9 \xff \xe0\x80\x80 end");
	j.add("text", odd).add("n", -5).add("x", 1.5).add("yes", true);
	qvctl::JsonObject inner;
	inner.add("k", "v");
	j.add("inner", inner).raw("list", "[1, 2]");
	std::string error;
	// parse_json refuses raw control characters in strings, so the parse itself checks that they
	// were escaped.
	auto v = qv::test::parse_json(j.text(), &error);
	ASSERT_TRUE(v) << error << "\n" << j.text();
	EXPECT_EQ(v->at("inner.k")->string, "v");
	EXPECT_EQ(v->at("n")->number, -5);
	EXPECT_EQ(v->at("x")->number, 1.5);
	EXPECT_TRUE(v->at("yes")->boolean);
	const std::string &s = v->at("text")->string;
	EXPECT_NE(s.find("\xc3\xa9"), std::string::npos); // valid UTF-8 kept
	EXPECT_NE(s.find("\\ufffd"), std::string::npos);  // invalid bytes replaced
}

TEST(JsonObject, NonFiniteNumbersBecomeNull)
{
	qvctl::JsonObject j;
	j.add("rate", std::numeric_limits<double>::infinity());
	// JSON has no notation for infinity or NaN.
	EXPECT_EQ(j.text(), "{\"rate\": null}");
}

// The library's log hook may get part of a line or several lines at once.
TEST(LinePrefixer, PrefixesEveryLineStartWhereverThePiecesEnd)
{
	const struct {
		std::vector<std::string> pieces;
		std::string out;
	} cases[] = {
		{ { "one\n" }, "> one\n" },         { { "one\ntwo\n" }, "> one\n> two\n" },
		{ { "par", "t\n" }, "> part\n" },   { { "end ", "\nnext" }, "> end \n> next" },
		{ { "\nlead\n" }, "> \n> lead\n" }, { { "a\n", "", "\n", "b" }, "> a\n> \n> b" },
	};
	for (const auto &c : cases) {
		qvctl::LinePrefixer p("> ");
		std::string out;
		for (const auto &piece : c.pieces)
			out += p.add(piece);
		EXPECT_EQ(out, c.out) << testing::PrintToString(c.pieces);
	}
}

TEST(ConnectFault, LibusbResultsOfOpenAndClaimNameTheirCause)
{
	using qvctl::ConnectFault;
	const struct {
		int result;
		ConnectFault fault;
	} cases[] = {
		{ LIBUSB_ERROR_ACCESS, ConnectFault::no_permission },
		{ LIBUSB_ERROR_BUSY, ConnectFault::busy },
		{ LIBUSB_ERROR_NO_DEVICE, ConnectFault::no_device },
		{ LIBUSB_ERROR_NOT_FOUND, ConnectFault::no_device },
		{ LIBUSB_ERROR_IO, ConnectFault::other },
		{ LIBUSB_ERROR_NO_MEM, ConnectFault::other },
		{ LIBUSB_SUCCESS, ConnectFault::other },
	};
	for (const auto &c : cases)
		EXPECT_EQ(qvctl::fault_of_libusb_result(c.result), c.fault)
		    << libusb_error_name(c.result);
}

} // namespace
