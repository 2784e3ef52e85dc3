// frame: one frame fetched and written as a PNG image.
#include "commands.h"
#include "connection.h"
#include "image.h"
#include "output.h"
#include "waiting.h"

#include "qv.h"

namespace qvctl {

// Checks the options, connects, fetches, converts and writes, in that order; the first step that
// fails ends the command with its own message and status.
int cmd_frame(Context &ctx)
{
	const auto &o = ctx.opt;
	// Checked before connecting, so a missing --out is reported even with no module attached.
	if (o.out.empty())
		return usage_error(ctx, "--out FILE is required");
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_frame f{};
	if (int r = answer_to(ctx.opt, "frame", [&] { return qv_get_frame(&f); }); r != 0)
		return fail(ctx, "qv_get_frame failed", r);
	// Gives the frame back on every return below. It is declared after conn and so runs before
	// conn's destructor, while the library is still initialized; a failed fetch returns before it
	// exists.
	struct Release {
		qv_frame *f;
		~Release() { qv_release_frame(f); }
	} release{ &f };

	qvctl::Image image;
	qvctl::PixelFormat pf{};
	std::string error;
	// f.data is read here for the last time: image holds its own copy of the pixels. The result 0
	// adds no library text to the message.
	if (!qvctl::frame_to_image(f.width, f.height, f.stride, f.size, f.data, image, pf, error))
		return fail(ctx, error, 0);
	if (!qvctl::write_png(o.out, image, error))
		return fail(ctx, error, 0);
	JsonObject j;
	// These are the fetched frame's numbers, not the PNG's: a YUYV frame 640 wide reports stride
	// 1280, though its image has 1920 bytes per row.
	j.add("file", o.out)
	    .add("width", int(f.width))
	    .add("height", int(f.height))
	    .add("stride", int(f.stride))
	    .add("size", int(f.size))
	    .add("format", qvctl::format_name(pf));
	emit(ctx, j,
	     format("frame: %d x %d, stride %d, %d bytes, %s, written to %s\n", int(f.width),
	            int(f.height), int(f.stride), int(f.size), qvctl::format_name(pf),
	            o.out.c_str()));
	return 0;
}

} // namespace qvctl
