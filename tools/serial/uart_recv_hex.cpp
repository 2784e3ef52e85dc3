// uart-recv-hex: print whatever arrives as text and as a list of byte values.
#include "tool_frame.h"

#include <cstdio>
#include <unistd.h>

const char tool_description[] =
    "Prints whatever arrives on the serial port given (such as /dev/ttyAMA2) at\n"
    "115200 baud 8N1 as text and as a list of byte values, with its length, and\n"
    "reports each 10 s without data; never writes the port. Runs until stopped.\n\n";

namespace {

void print_hex(const char *buf, int n)
{
	printf("receive data is:\r\n %s\n", buf);
	printf("receive data hex is:\r\n %s\n", buf);
	for (int i = 0; i < n; ++i)
		printf("0x%x ", static_cast<unsigned char>(buf[i]));
	printf("len = %d\n\n", n);
}

} // namespace

void tool_pass(int fd)
{
	receive_step(fd, print_hex);
	sleep(1);
}
