// Running a process under umockdev's preload library.
//
// libusb must reach the emulated device through libumockdev-preload.so.0,
// which has to be in LD_PRELOAD when the process starts. In sanitizer builds
// the sanitizer runtime must come first in the list of loaded libraries, so
// it goes first in LD_PRELOAD, before the preload library.
#ifndef QV_SIM_PRELOAD_H
#define QV_SIM_PRELOAD_H

#include <string>

namespace qv::sim {

inline constexpr const char *kPreloadLibrary = "libumockdev-preload.so.0";
// The Debian package that installs it (dpkg -S libumockdev-preload.so.0).
inline constexpr const char *kPreloadPackage = "umockdev";

// Whether the dynamic loader can load the preload library; when not, *why
// says what it reported. Loads it in a short-lived child process, so that
// nothing of it runs in this one.
bool preload_loadable(std::string *why);

// Path of a library mapped into this process whose file name starts with
// prefix ("libasan.so"), or "" when none is.
std::string mapped_library(const char *prefix);

// True when the umockdev preload library is mapped into this process.
bool preload_active();

// The LD_PRELOAD value for a process that runs under umockdev: the sanitizer
// runtime of this process (if any) and sanitizer runtimes already listed in
// existing first, then the preload library, then the rest of existing.
std::string preload_env(const char *existing);

// Re-executes this program (argv as given) with LD_PRELOAD = preload_env()
// unless the preload library is mapped already; returns once it is. Exits
// with status 1 when that cannot be done.
void ensure_preload(char **argv);

} // namespace qv::sim

#endif
