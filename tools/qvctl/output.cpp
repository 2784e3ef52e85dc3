#include "output.h"

#include "qv.h"

#include <cstdarg>
#include <cstdio>

namespace qvctl {

JsonObject report(const Context &ctx, bool ok)
{
	JsonObject j;
	j.add("ok", ok).add("command", ctx.command);
	return j;
}

void emit(const Context &ctx, const JsonObject &j, const std::string &text)
{
	if (ctx.opt.json)
		fprintf(ctx.out, "%s\n", j.text().c_str());
	else
		fputs(text.c_str(), ctx.out);
	fflush(ctx.out);
}

int fail(const Context &ctx, const std::string &message, std::optional<int> result, int status,
         const JsonObject *extra)
{
	std::string text = message;
	if (result)
		text += std::string(": ") + qv_strerror(*result) + " (result " +
		        std::to_string(*result) + ")";
	fprintf(stderr, "qvctl: %s%s%s\n", ctx.command.c_str(), ctx.command.empty() ? "" : ": ",
	        text.c_str());
	if (ctx.opt.json) {
		JsonObject j = report(ctx, false);
		j.add("error", message);
		if (result)
			j.add("result", *result);
		if (extra)
			j.raw("details", extra->text());
		fprintf(ctx.out, "%s\n", j.text().c_str());
		fflush(ctx.out);
	}
	return status;
}

int usage_error(const Context &ctx, const std::string &message)
{
	return fail(ctx,
	            message + " (see qvctl " +
	                (ctx.command.empty() ? std::string("--help") : ctx.command + " --help") +
	                ")",
	            {}, kExitUsage);
}

std::string format(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace qvctl
