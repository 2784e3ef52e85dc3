// How qvctl prints: results as text or, with --json, as one JSON object on
// one line on the results; failures on standard error and, with --json, as
// an error object on the results.
//
// Every JSON object has the same shape, success or failure:
//
//   "ok"       true or false
//   "command"  the command as run ("config set", "upload firmware", ...)
//   "error"    failures only: the message also said on standard error
//   "result"   the library's result code: 0 when its calls succeeded (also
//              when qvctl itself judged the outcome a failure, e.g. a failed
//              self-test), the failing call's code, or null when no library
//              call was made (usage errors, unreadable files)
//   "details"  the command's data, an object (empty when there is none)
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

// Prints a success: with --json the object with details and result, else
// text.
void emit(const Context &ctx, const JsonObject &details, const std::string &text,
          std::optional<int> result = 0);

// Reports a failure: the message on standard error, and with --json an error
// object on the results. result is the library's; a failure code is named
// after the message on standard error. Returns status.
int fail(const Context &ctx, const std::string &message, std::optional<int> result = {},
         int status = kExitFailure, const JsonObject &details = {});

// A failure with status kExitUsage that points at the help.
int usage_error(const Context &ctx, const std::string &message);

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

double seconds_since(Clock::time_point start);

} // namespace qvctl
