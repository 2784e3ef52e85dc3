// camera, video, config: switching the camera and the video on and off, and
// the camera configuration.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "records.h"
#include "waiting.h"

#include "qv.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace qvctl {
namespace {

// A value of `config set` and the range the module's records give it: width
// and height travel in 16 bits of a video frame's arg, and a rate counts
// from 1 frame/s. --id takes any 32-bit value, as the parser reads it.
struct ConfigValue {
	const char *option;
	const std::optional<int> &value;
	int lo, hi;
};

// A usage error for the first given value outside its range, else -1.
int check_config_ranges(const Context &ctx)
{
	const auto &o = ctx.opt;
	const ConfigValue values[] = {
		{ "--width", o.width, 1, UINT16_MAX },
		{ "--height", o.height, 1, UINT16_MAX },
		{ "--fps", o.fps, 1, INT32_MAX },
	};
	for (const ConfigValue &v : values)
		if (v.value && (*v.value < v.lo || *v.value > v.hi))
			return usage_error(ctx, format("%s must be from %d to %d, not %d", v.option,
			                               v.lo, v.hi, *v.value));
	return -1;
}

} // namespace

int cmd_camera(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a[0] != "start" && a[0] != "stop")
		return usage_error(ctx, "expected `camera start` or `camera stop`");
	const bool start = a[0] == "start";
	ctx.command = start ? "camera start" : "camera stop";
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	if (int r = answer_to(ctx.opt, ctx.command, start ? qv_start_camera : qv_stop_camera);
	    r != 0)
		return fail(ctx, start ? "qv_start_camera failed" : "qv_stop_camera failed", r);
	emit(ctx, {}, start ? "camera: started\n" : "camera: stopped (video too)\n");
	return 0;
}

int cmd_video(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a[0] != "start")
		return usage_error(ctx, "expected `video start`");
	ctx.command = "video start";
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	if (int r = answer_to(ctx.opt, ctx.command, qv_start_camera_video); r != 0)
		return fail(ctx, "qv_start_camera_video failed", r);
	emit(ctx, {}, "video: started\n");
	return 0;
}

int cmd_config(Context &ctx)
{
	const auto &o = ctx.opt;
	const bool set = o.args[0] == "set";
	if (!set && o.args[0] != "get")
		return usage_error(ctx, "expected `config get` or `config set OPTIONS`");
	ctx.command = set ? "config set" : "config get";
	if (!set && (o.width || o.height || o.fps || o.id))
		return usage_error(ctx, "`config get` takes no --width, --height, --fps or --id");
	if (set && !(o.width || o.height || o.fps || o.id))
		return usage_error(ctx, "give at least one of --width, --height, --fps, --id");
	if (int status = check_config_ranges(ctx); status >= 0)
		return status;

	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_camera_config c{};
	const auto get = [&] { return qv_get_camera_config(&c); };
	if (int r = answer_to(ctx.opt, "config get", get); r != 0)
		return fail(ctx, "qv_get_camera_config failed", r);
	if (set) {
		qv_camera_config want = c;
		want.width = o.width.value_or(c.width);
		want.height = o.height.value_or(c.height);
		want.fps = o.fps.value_or(c.fps);
		want.id = o.id.value_or(c.id);
		if (int r = answer_to(ctx.opt, "config set",
		                      [&] { return qv_set_camera_config(&want); });
		    r != 0)
			return fail(ctx, "qv_set_camera_config failed", r);
		// The answer does not say whether the module took it: read it back.
		if (int r = answer_to(ctx.opt, "config get", get); r != 0)
			return fail(ctx, "qv_get_camera_config failed after setting", r);
		if (memcmp(&c, &want, sizeof(c)) != 0) {
			JsonObject d;
			d.add("requested", config_json(want)).add("config", config_json(c));
			return fail(
			    ctx,
			    format("the module did not take width %d, height %d, fps %d, id %d; "
			           "it has width %d, height %d, fps %d, id %d",
			           int(want.width), int(want.height), int(want.fps), int(want.id),
			           int(c.width), int(c.height), int(c.fps), int(c.id)),
			    0, kExitFailure, d);
		}
	}
	JsonObject j;
	j.add("config", config_json(c));
	emit(ctx, j, config_text(c));
	return 0;
}

} // namespace qvctl
