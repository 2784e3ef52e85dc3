/* Prints the sizes and offsets of qv.h's records as this target's compiler
 * lays them out, one "name value" line each, for the Python package's
 * layout test (built for the board, it runs under the build's emulator). */
#include <qv.h>
#include <stdio.h>

#define SHOW(name, value) printf("%s %u\n", name, (unsigned)(value))

int main(void)
{
	printf("pointer %u\n", (unsigned)sizeof(void *));
	SHOW("qv_camera_config", sizeof(qv_camera_config));
	SHOW("qv_camera_config.fps", offsetof(qv_camera_config, fps));
	SHOW("qv_camera_config.id", offsetof(qv_camera_config, id));
	SHOW("qv_hw_test", sizeof(qv_hw_test));
	SHOW("qv_hw_test.sensor_st", offsetof(qv_hw_test, sensor_st));
	SHOW("qv_version_info", sizeof(qv_version_info));
	SHOW("qv_frame.extra", offsetof(qv_frame, extra));
	SHOW("qv_frame.data", offsetof(qv_frame, data));
	SHOW("qv_frame", sizeof(qv_frame));
	return 0;
}
