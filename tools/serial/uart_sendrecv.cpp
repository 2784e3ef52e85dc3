// uart-sendrecv: send the test text, then wait for and print a reply, one
// second between the steps.
#include "tool_common.h"
#include "tool_frame.h"

#include <unistd.h>

const char tool_description[] =
    "Sends the test text \"hello port\" on the serial port given (such as\n"
    "/dev/ttyAMA2) at 115200 baud 8N1, then waits up to 10 s for a reply and\n"
    "prints it, with 1 s between the steps. Runs until stopped.\n\n";

void tool_pass(int fd)
{
	send_step(fd);
	sleep(1);
	receive_step(fd, print_received);
	sleep(1);
}
