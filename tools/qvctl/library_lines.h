// Where libqv's own progress and failure lines go: nowhere by default, or with
// -v/--verbose each line begun with "libqv: " on standard error, never among
// the results on standard output. The program that links this brings libqv.
#pragma once

#include <string>

namespace qvctl {

// Writes text to standard error as it is.
void write_to_stderr(const std::string &text);

// Sets the library's log hook (before qv_init: the connection's first lines
// come through it). The hook runs on the library's reader thread and on the
// program's at once, and one call may hold part of a line or several lines;
// `print` gets whole pieces, one at a time.
void route_library_lines(bool verbose, void (*print)(const std::string &text) = write_to_stderr);

} // namespace qvctl
