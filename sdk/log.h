// The library's printed lines: to standard output, or to the application's
// log hook when one is set.
#pragma once

namespace qv {

// Formats like printf. With a hook set, the whole text becomes one hook call;
// otherwise it is printed on standard output as it stands.
void log_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace qv
