// The one line at the foot of a terminal's standard error that qvctl keeps
// redrawing while it works (the spinner of a wait, the stream's live line,
// the upload bar), and text printed above it. Thread-safe: the library's
// lines arrive on its reader thread, the spinner draws from a thread of its
// own.
#pragma once

#include "context.h"

#include <string>

namespace qvctl {

// Live feedback shows where standard error is a terminal and neither --quiet
// nor --json was given.
bool live_feedback(const Options &opt);

namespace status_line {

// Replaces the line with text (one line, no newline).
void show(const std::string &text);
// Erases the line, if one is shown.
void clear();
// Writes text to standard error above the line: the line is erased and drawn
// again by the next show().
void print(const std::string &text);

} // namespace status_line
} // namespace qvctl
