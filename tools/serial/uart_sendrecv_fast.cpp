// uart-sendrecv-fast: send the test text, then wait for and print a reply,
// with only 100 us between the steps.
#include "tool_common.h"
#include "tool_frame.h"

#include <unistd.h>

void tool_pass(int fd)
{
	send_step(fd);
	usleep(100);
	receive_step(fd, print_received);
	usleep(100);
}
