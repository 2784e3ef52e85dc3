// uart-send: send the test text once a second; never reads the port.
#include "tool_common.h"
#include "tool_frame.h"

#include <unistd.h>

const char tool_description[] =
    "Sends the test text \"hello port\" once a second on the serial port given\n"
    "(such as /dev/ttyAMA2) at 115200 baud 8N1; never reads the port. Runs until\n"
    "stopped.\n\n";

void tool_pass(int fd)
{
	send_step(fd);
	sleep(1);
}
