/*
 * Sends the library's log text either to a hook that drops it or, prefixed line by line, to a
 * print function. One PrefixedLines object serves the whole process; its mutex guards both the
 * print pointer and the prefixer's memory of where a line stands.
 */
#include "library_lines.h"

#include "line_prefix.h"

#include "qv.h"

#include <cstdio>
#include <mutex>

namespace qvctl {
namespace {

struct PrefixedLines
{
	std::mutex lock;
	LinePrefixer prefixer{ "libqv: " };
	void (*print)(const std::string &text) = write_to_stderr;
};

PrefixedLines &prefixed_lines()
{
	// Static, because the library keeps this object's address as the hook's param after
	// route_library_lines has returned.
	static PrefixedLines lines;
	return lines;
}

void print_prefixed(const char *text, void *param) noexcept
{
	auto &lines = *static_cast<PrefixedLines *>(param);
	// Held over the print as well, so that pieces come out in the order in which they were
	// prefixed.
	std::lock_guard lk(lines.lock);
	lines.print(lines.prefixer.add(text));
}

void drop_library_text(const char *, void *) noexcept
{
}

} // namespace

void write_to_stderr(const std::string &text)
{
	fputs(text.c_str(), stderr);
}

void route_library_lines(bool verbose, void (*print)(const std::string &text))
{
	if (!verbose) {
		qv_set_log_cb(drop_library_text, nullptr);
		return;
	}
	auto &lines = prefixed_lines();
	{
		std::lock_guard lk(lines.lock);
		lines.print = print;
	}
	qv_set_log_cb(print_prefixed, &lines);
}

} // namespace qvctl
