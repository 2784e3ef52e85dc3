// uart-recv-raw: copy whatever arrives to stdout as it is, adding nothing.
#include "tool_frame.h"

#include <cstdio>
#include <unistd.h>

const char tool_description[] =
    "Copies whatever arrives on the serial port given (such as /dev/ttyAMA2) at\n"
    "115200 baud 8N1 to standard output as it is, up to its first zero byte, and\n"
    "reports each 10 s without data; never writes the port. Runs until stopped.\n\n";

namespace {

void print_raw(const char *buf, int /*n*/)
{
	printf("%s", buf);
}

} // namespace

void tool_pass(int fd)
{
	receive_step(fd, print_raw);
	sleep(1);
}
