// uart-recv: print whatever arrives with its length; never writes the port.
#include "tool_frame.h"

#include <unistd.h>

void tool_pass(int fd)
{
	receive_step(fd, print_received);
	sleep(1);
}
