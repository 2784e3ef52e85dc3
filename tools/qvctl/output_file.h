// Output files written so that a failure never costs what was there: a
// regular file (or a new one) is written to a temporary file beside it and
// renamed over it once complete; anything else (a device, a FIFO, a symbolic
// link such as /dev/stdout) is written in place and never removed.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace qvctl {

// Writes the file's contents to f; false with error set when it cannot.
using StreamWriter = std::function<bool(FILE *f, std::string &error)>;

// Writes path through write. A replaced regular file keeps its permission
// bits; a new one gets 0666 & ~umask, as fopen gives. On failure, false with
// error set ("cannot write PATH: ..."); the target is then as it was, except
// one written in place, and no temporary file is left.
bool write_output_file(const std::string &path, const StreamWriter &write, std::string &error);

} // namespace qvctl
