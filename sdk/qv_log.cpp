// The log hook: where the library's lines go.

#include "qv.h"

#include "callback_slot.h"
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

namespace {

qv::CallbackSlot<qv_log_cb> g_log;

// Formats into a stack buffer, or into the heap for a longer text; when the
// heap has nothing to give, the hook gets the text cut to the stack buffer.
void call_hook(qv_log_cb cb, void *param, const char *fmt, va_list ap)
{
	char line[256];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	if (n >= static_cast<int>(sizeof(line))) {
		std::unique_ptr<char[]> long_line(new (std::nothrow) char[n + 1]);
		if (long_line) {
			vsnprintf(long_line.get(), n + 1, fmt, again);
			va_end(again);
			cb(long_line.get(), param);
			return;
		}
	}
	va_end(again);
	if (n >= 0)
		cb(line, param);
}

} // namespace

namespace qv {

void log_print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	bool hooked = g_log.invoke([&](qv_log_cb cb, void *param) {
		va_list copy;
		va_copy(copy, ap);
		call_hook(cb, param, fmt, copy);
		va_end(copy);
	});
	if (!hooked)
		vprintf(fmt, ap);
	va_end(ap);
}

} // namespace qv

extern "C" int qv_set_log_cb(qv_log_cb cb, void *param)
{
	g_log.publish(cb, param);
	return 0;
}
