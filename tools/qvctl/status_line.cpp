#include "status_line.h"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace qvctl {

bool live_feedback(const Options &opt)
{
	return !opt.quiet && !opt.json && isatty(STDERR_FILENO);
}

namespace status_line {
namespace {

constexpr const char *kEraseLine = "\r\033[K";

std::mutex g_lock;
bool g_shown = false;    // a status line is drawn
bool g_mid_line = false; // the last text printed above did not end its line

void erase_locked()
{
	if (g_shown)
		fputs(kEraseLine, stderr);
	g_shown = false;
}

} // namespace

void show(const std::string &text)
{
	std::lock_guard lk(g_lock);
	// Drawing starts with a carriage return: a line begun above would be
	// overwritten.
	if (g_mid_line)
		fputc('\n', stderr);
	g_mid_line = false;
	fputs(kEraseLine, stderr);
	fputs(text.c_str(), stderr);
	g_shown = true;
	fflush(stderr);
}

void clear()
{
	std::lock_guard lk(g_lock);
	erase_locked();
	fflush(stderr);
}

void print(const std::string &text)
{
	if (text.empty())
		return;
	std::lock_guard lk(g_lock);
	erase_locked();
	fputs(text.c_str(), stderr);
	g_mid_line = text.back() != '\n';
	fflush(stderr);
}

} // namespace status_line
} // namespace qvctl
