/*
 * Prints a command's outcome, as text or as one JSON object on a line. emit reports success on
 * ctx.out; fail writes its message to standard error and, with --json, also an object to ctx.out.
 * Both build that object through result_object, so success and failure have the same shape, except
 * that only a failure has "error".
 */
#include "output.h"

#include "qv.h"

#include <cstdarg>
#include <cstdio>

namespace qvctl {

namespace {

JsonObject result_object(const Context &ctx, bool ok, const std::string *error,
                         std::optional<int> result, const JsonObject &details)
{
	JsonObject j;
	j.add("ok", ok).add("command", ctx.command);
	if (error)
		j.add("error", *error);
	// "result" is present even without a library code, as null, so a reader can tell "no code"
	// from 0.
	if (result)
		j.add("result", *result);
	else
		j.raw("result", "null");
	return j.add("details", details);
}

void print_json(const Context &ctx, const JsonObject &j)
{
	fprintf(ctx.out, "%s\n", j.text().c_str());
	fflush(ctx.out);
}

} // namespace

void emit(const Context &ctx, const JsonObject &details, const std::string &text,
          std::optional<int> result)
{
	if (ctx.opt.json) {
		print_json(ctx, result_object(ctx, true, nullptr, result, details));
	} else {
		fputs(text.c_str(), ctx.out);
		fflush(ctx.out);
	}
}

// Returns status unchanged, so that a command can end with `return fail(...)`.
int fail(const Context &ctx, const std::string &message, std::optional<int> result, int status,
         const JsonObject &details)
{
	std::string text = message;
	// Only the text gains the library's wording; in JSON, "error" keeps the bare message and the
	// code stands in "result".
	if (result && *result != 0)
		text += std::string(": ") + qv_strerror(*result) + " (result " +
		        std::to_string(*result) + ")";
	fprintf(stderr, "qvctl: %s%s%s\n", ctx.command.c_str(), ctx.command.empty() ? "" : ": ",
	        text.c_str());
	if (ctx.opt.json)
		print_json(ctx, result_object(ctx, false, &message, result, details));
	return status;
}

// For the command "frame" the message ends in "(see qvctl frame --help)"; with no command it names
// "qvctl --help".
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
	// Longer text is cut to 511 characters and still terminated, so a long path can lose the end
	// of a message.
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace qvctl
