// uart-recv-raw: copy whatever arrives to stdout as it is, adding nothing.
#include "tool_frame.h"

#include <cstdio>
#include <unistd.h>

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
