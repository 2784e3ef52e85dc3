// The library's connection to the module, and where the library's own lines
// go: never among qvctl's results.
//
// libqv prints its progress lines on descriptor 1. So the results go to a
// duplicate of the original standard output, and descriptor 1 points at
// standard error (at /dev/null with --quiet).
#pragma once

#include "context.h"

#include <cstdio>

namespace qvctl {

// Moves descriptor 1 to standard error and returns a stream on the original
// standard output for the results (null when none can be made).
FILE *move_library_lines_to_stderr();

// From now on the library's lines go nowhere.
void drop_library_lines();

// qv_init for the lifetime of the object, qv_uninit after.
class Connection
{
public:
	Connection();
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;
	bool ok() const { return result_ == 0; }
	int result() const { return result_; }

private:
	int result_;
};

// Reports that the connection could not be made; returns the exit status.
int no_connection(const Context &ctx, const Connection &c);

} // namespace qvctl
