// Failure reasons per thread, and names for result codes.

#include "qv.h"

#include "last_error.h"

#include <libusb.h>

#include <cstdio>

namespace {

thread_local int t_last_error = 0;

} // namespace

namespace qv {

int fail(int reason, int result)
{
	t_last_error = reason;
	return result;
}

} // namespace qv

extern "C" {

int qv_last_error(void)
{
	return t_last_error;
}

const char *qv_strerror(int code)
{
	thread_local char text[32];
	if (code == 0)
		return "success";
	if (code == -1)
		return "failure (library, or libusb I/O error)";
	if (code > 0) {
		snprintf(text, sizeof(text), "module verdict %d", code);
		return text;
	}
	const char *name = libusb_error_name(code);
	// libusb names every code it does not know "**UNKNOWN**".
	if (name && name[0] != '*')
		return name;
	snprintf(text, sizeof(text), "unknown error %d", code);
	return text;
}

} // extern "C"
