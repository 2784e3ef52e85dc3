// The library's connection to the module, and where the library's own lines
// go: nowhere by default, to standard error with -v/--verbose (each line
// begun with "libqv: "); never among the results on standard output.
#pragma once

#include "context.h"

namespace qvctl {

// qv_init for the lifetime of the object, qv_uninit after; the library's
// lines go through a log hook meanwhile.
class Connection
{
public:
	explicit Connection(const Options &opt);
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;
	bool ok() const { return result_ == 0; }
	int result() const { return result_; }

private:
	int result_;
};

// Reports that the connection could not be made, with its cause and a hint
// of what to do; returns the exit status.
int no_connection(const Context &ctx, const Connection &c);

} // namespace qvctl
