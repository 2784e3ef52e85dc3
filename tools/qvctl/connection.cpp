#include "connection.h"

#include "output.h"

#include "qv.h"

#include <fcntl.h>
#include <unistd.h>

namespace qvctl {

FILE *move_library_lines_to_stderr()
{
	fflush(stdout);
	FILE *results = nullptr;
	int fd = dup(STDOUT_FILENO);
	if (fd >= 0)
		results = fdopen(fd, "w");
	if (!results)
		results = fopen("/dev/null", "w");
	dup2(STDERR_FILENO, STDOUT_FILENO);
	setvbuf(stdout, nullptr, _IOLBF, 0);
	return results;
}

void drop_library_lines()
{
	int null = open("/dev/null", O_WRONLY);
	if (null >= 0) {
		dup2(null, STDOUT_FILENO);
		close(null);
	}
}

Connection::Connection() : result_(qv_init())
{
}

Connection::~Connection()
{
	if (result_ == 0)
		qv_uninit();
}

int no_connection(const Context &ctx, const Connection &c)
{
	return fail(ctx, "cannot connect to the module (USB 040e:f63b): qv_init failed",
	            c.result());
}

} // namespace qvctl
