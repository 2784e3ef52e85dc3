// info, ping, selftest: what the module says about itself.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "records.h"
#include "waiting.h"

#include "qv.h"

namespace qvctl {

// Runs three queries over one connection and stops at the first that fails, so the output appears
// only once all three records have been read. A self-test that did not pass is shown as part of
// the result and the status stays 0; cmd_selftest turns the same record into a failure.
int cmd_info(Context &ctx)
{
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_version_info v{};
	qv_camera_config c{};
	qv_hw_test t{};
	if (int r = answer_to(ctx.opt, "version", [&] { return qv_version(&v); }); r != 0)
		return fail(ctx, "qv_version failed", r);
	if (int r = answer_to(ctx.opt, "config get", [&] { return qv_get_camera_config(&c); });
	    r != 0)
		return fail(ctx, "qv_get_camera_config failed", r);
	if (int r = answer_to(ctx.opt, "selftest", [&] { return qv_hardware_test(&t); }); r != 0)
		return fail(ctx, "qv_hardware_test failed", r);

	// version_extra is inserted as raw JSON because format() already builds the array text, e.g.
	// "[3, 7]".
	JsonObject j;
	j.add("version", int(v.version))
	    .add("version_hex", format("0x%08x", unsigned(v.version)))
	    .raw("version_extra", format("[%d, %d]", int(v.extra[0]), int(v.extra[1])))
	    .add("config", config_json(c))
	    .add("selftest", selftest_json(t));
	emit(ctx, j,
	     format("version:  0x%08x (%d), extra %d 0x%08x\n"
	            "camera:   %d x %d, %d fps, id %d\n"
	            "selftest: %s\n",
	            unsigned(v.version), int(v.version), int(v.extra[0]), unsigned(v.extra[1]),
	            int(c.width), int(c.height), int(c.fps), int(c.id), selftest_text(t).c_str()));
	return 0;
}

int cmd_ping(Context &ctx)
{
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	// The clock starts once the connection is open, so connecting is not part of the time; 0.0042
	// s is reported as 4.200 ms.
	const auto start = Clock::now();
	if (int r = answer_to(ctx.opt, "ping", qv_ping); r != 0)
		return fail(ctx, "no answer to ping", r);
	const double ms = 1000 * seconds_since(start);
	JsonObject j;
	j.add("milliseconds", ms);
	emit(ctx, j, format("ping: answered in %.3f ms\n", ms));
	return 0;
}

int cmd_selftest(Context &ctx)
{
	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	qv_hw_test t{};
	if (int r = answer_to(ctx.opt, "selftest", [&] { return qv_hardware_test(&t); }); r != 0)
		return fail(ctx, "qv_hardware_test failed", r);
	// The library call succeeded here, so the failure carries result 0 and the record in its
	// details, whereas a failed call above reports its own code without details.
	if (!selftest_passed(t)) {
		JsonObject d;
		d.add("selftest", selftest_json(t));
		return fail(ctx, "self-test failed: " + selftest_text(t), 0, kExitFailure, d);
	}
	JsonObject j;
	j.add("selftest", selftest_json(t));
	emit(ctx, j, "selftest: " + selftest_text(t) + "\n");
	return 0;
}

} // namespace qvctl
