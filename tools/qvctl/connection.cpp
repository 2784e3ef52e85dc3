#include "connection.h"

#include "output.h"

#include "qv.h"

#include <cstdio>

namespace qvctl {
namespace {

// May run on the library's reader thread.
void library_line_to_stderr(const char *text, void *) noexcept
{
	fputs(text, stderr);
}

void drop_library_line(const char *, void *) noexcept
{
}

// Set before qv_init: the connection's first lines come from it.
int set_hook_and_connect(const Options &opt)
{
	qv_set_log_cb(opt.quiet ? drop_library_line : library_line_to_stderr, nullptr);
	if (opt.timeout_ms)
		qv_set_request_timeout(*opt.timeout_ms);
	return qv_init();
}

} // namespace

Connection::Connection(const Options &opt) : result_(set_hook_and_connect(opt))
{
}

Connection::~Connection()
{
	if (result_ == 0)
		qv_uninit();
	qv_set_log_cb(nullptr, nullptr);
}

int no_connection(const Context &ctx, const Connection &c)
{
	return fail(ctx, "cannot connect to the module (USB 040e:f63b): qv_init failed",
	            c.result());
}

} // namespace qvctl
