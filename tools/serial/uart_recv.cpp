// uart-recv: print whatever arrives with its length; never writes the port.
#include "tool_frame.h"

#include <unistd.h>

const char tool_description[] =
    "Prints whatever arrives on the serial port given (such as /dev/ttyAMA2) at\n"
    "115200 baud 8N1, up to 199 bytes at a time with its length, and reports each\n"
    "10 s without data; never writes the port. Runs until stopped.\n\n";

void tool_pass(int fd)
{
	receive_step(fd, print_received);
	sleep(1);
}
