// uart-sendrecv: send the test text, then wait for and print a reply, one
// second between the steps.
#include "tool_common.h"
#include "tool_frame.h"

#include <unistd.h>

void tool_pass(int fd)
{
	send_step(fd);
	sleep(1);
	receive_step(fd, print_received);
	sleep(1);
}
