/*
 * Converts the camera configuration and the self-test record into JSON objects and text. Both
 * self-test forms take their verdict from selftest_passed(), so the two cannot disagree.
 */
#include "records.h"

#include "output.h"

namespace qvctl {

JsonObject config_json(const qv_camera_config &c)
{
	JsonObject j;
	j.add("width", int(c.width))
	    .add("height", int(c.height))
	    .add("fps", int(c.fps))
	    .add("id", int(c.id));
	return j;
}

std::string config_text(const qv_camera_config &c)
{
	return format("width: %d\nheight: %d\nfps: %d\nid: %d\n", int(c.width), int(c.height),
	              int(c.fps), int(c.id));
}

bool selftest_passed(const qv_hw_test &t)
{
	// A single non-zero status fails the whole test: flash 0, i2c 1, sensor 0 gives "FAILED (flash
	// 0, i2c 1, sensor 0)".
	return t.flash_st == 0 && t.i2c_st == 0 && t.sensor_st == 0;
}

JsonObject selftest_json(const qv_hw_test &t)
{
	JsonObject j;
	j.add("passed", selftest_passed(t))
	    .add("flash", int(t.flash_st))
	    .add("i2c", int(t.i2c_st))
	    .add("sensor", int(t.sensor_st));
	return j;
}

std::string selftest_text(const qv_hw_test &t)
{
	return format("%s (flash %d, i2c %d, sensor %d)", selftest_passed(t) ? "passed" : "FAILED",
	              int(t.flash_st), int(t.i2c_st), int(t.sensor_st));
}

} // namespace qvctl
