// uart-send: send the test text once a second; never reads the port.
#include "tool_common.h"
#include "tool_frame.h"

#include <unistd.h>

void tool_pass(int fd)
{
	send_step(fd);
	sleep(1);
}
