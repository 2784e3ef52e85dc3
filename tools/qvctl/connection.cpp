/*
 * Ties the library's connection to the life of a Connection object and reports a failure to
 * connect. The constructor's single initializer sets the log hook, the timeout and then the
 * connection, and keeps qv_init's result; a command tests ok() and passes a failed object to
 * no_connection, which examines the bus afresh for the cause.
 */
#include "connection.h"

#include "diagnose.h"
#include "library_lines.h"
#include "output.h"
#include "status_line.h"

#include "qv.h"

#include <cstdio>

namespace qvctl {
namespace {

// Set before qv_init: the connection's first lines come from it.
int set_hook_and_connect(const Options &opt)
{
	route_library_lines(opt.verbose, status_line::print);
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
	// Only a qv_init that succeeded is paired with qv_uninit. The hook goes last, so lines written
	// during qv_uninit still pass through it.
	if (result_ == 0)
		qv_uninit();
	qv_set_log_cb(nullptr, nullptr);
}

int no_connection(const Context &ctx, const Connection &c)
{
	const ConnectFault fault = diagnose_connection();
	JsonObject details;
	details.add("cause", fault_name(fault)).add("hint", fault_hint(fault));
	const int status = fail(ctx,
	                        std::string("cannot connect to the module (USB 040e:f63b): ") +
	                            fault_cause(fault) + "; qv_init failed",
	                        c.result(), kExitFailure, details);
	// The hint goes to standard error with --json too, where the JSON object carries it as well.
	fprintf(stderr, "qvctl: hint: %s\n", fault_hint(fault));
	return status;
}

} // namespace qvctl
