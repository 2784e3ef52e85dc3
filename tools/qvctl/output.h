// How qvctl prints: results as text or, with --json, as one JSON object on
// one line on the results; failures on standard error and, with --json, as
// an error object on the results.
#pragma once

#include "context.h"
#include "json.h"

#include <chrono>
#include <optional>
#include <string>

namespace qvctl {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Clock = std::chrono::steady_clock;

// A result object with "ok" and "command".
JsonObject report(const Context &ctx, bool ok);

// Prints a result: j with --json, else text.
void emit(const Context &ctx, const JsonObject &j, const std::string &text);

// Reports a failure: the message on standard error, and with --json an error
// object on the results. result is the library's, named after the message
// on standard error; extra adds fields to the object. Returns status.
int fail(const Context &ctx, const std::string &message, std::optional<int> result = {},
         int status = kExitFailure, const JsonObject *extra = nullptr);

// A failure with status kExitUsage that points at the help.
int usage_error(const Context &ctx, const std::string &message);

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

double seconds_since(Clock::time_point start);

} // namespace qvctl
