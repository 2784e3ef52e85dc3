/*
 * Fills ctx.opt from the command line in two getopt_long passes. parse_global reads the options
 * ahead of the command's name and reports where that name stands; parse_command then scans the
 * command's own argv, gathers its words and holds its options against the command's mask.
 * check_word_count works on the words parse_command gathered, so it has to come after it. In all
 * three -1 means carry on and any other value is the exit status. getopt keeps its position in
 * globals, so the passes must run one after the other.
 */
#include "arguments.h"

#include "output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <getopt.h>
#include <string>

namespace qvctl {
namespace {

// Codes begin at 256, above any character, so that a long option can't collide with 'v', 'h', 'o'
// or the 1 that getopt returns for a plain word.
enum LongOnly {
	kJson = 256,
	kQuiet,
	kVersion,
	kWidth,
	kHeight,
	kFps,
	kId,
	kFrames,
	kSeconds,
	kProgress,
	kTimeout,
	kListen,
	kTokenFile
};

constexpr double kMaxTimeoutSeconds = 86400;

bool parse_int(const char *s, long lo, long hi, long &value)
{
	char *end;
	errno = 0;
	// Base 0 accepts prefixes: 0x10 is 16 and 010 is 8. Overflow shows only in errno, hence the
	// reset before the call; an empty string leaves end at s, and 12x leaves it at the x.
	long v = strtol(s, &end, 0);
	if (errno || end == s || *end || v < lo || v > hi)
		return false;
	value = v;
	return true;
}

// --timeout SECONDS: more than 0, at most a day; false for anything else.
bool parse_timeout(const char *s, int &ms)
{
	char *end;
	errno = 0;
	const double v = strtod(s, &end);
	// !(v > 0) also refuses NaN, for which v <= 0 would be false.
	if (errno || end == s || *end || !(v > 0) || v > kMaxTimeoutSeconds)
		return false;
	// Rounds to the nearest millisecond, but never down to 0: 1.5 gives 1500 and 0.0004 gives 1. A
	// full day is 86400000, which fits an int.
	ms = std::max(1, static_cast<int>(v * 1000 + 0.5));
	return true;
}

// The options that qvctl takes before and after the command's name. Returns
// true when c was one of them; a bad value leaves the exit status in status.
bool take_shared_option(Context &ctx, int c, const char *value, int &status)
{
	auto &o = ctx.opt;
	switch (c) {
	case kJson:
		o.json = true;
		return true;
	case kQuiet:
		o.quiet = true;
		return true;
	case 'v':
		o.verbose = true;
		return true;
	case kTimeout: {
		int ms = 0;
		if (parse_timeout(value, ms))
			o.timeout_ms = ms;
		else
			status = usage_error(
			    ctx,
			    format("--timeout needs seconds, more than 0 and at most %g, not '%s'",
			           kMaxTimeoutSeconds, value));
		// True even after a bad value: the option was recognised, and status alone carries the
		// failure.
		return true;
	}
	default:
		return false;
	}
}

} // namespace

int parse_global(Context &ctx, int argc, char **argv, GlobalArguments &global)
{
	static const option kGlobal[] = {
		{ "json", no_argument, nullptr, kJson },
		{ "quiet", no_argument, nullptr, kQuiet },
		{ "verbose", no_argument, nullptr, 'v' },
		{ "timeout", required_argument, nullptr, kTimeout },
		{ "help", no_argument, nullptr, 'h' },
		{ "version", no_argument, nullptr, kVersion },
		{ nullptr, 0, nullptr, 0 },
	};
	opterr = 0;
	int c;
	// The leading + stops the scan at the first word, which leaves the command's own options for
	// parse_command. The : after it has a missing value reported as ':' instead of '?'.
	while ((c = getopt_long(argc, argv, "+:hv", kGlobal, nullptr)) != -1) {
		int status = -1;
		if (take_shared_option(ctx, c, optarg, status)) {
			if (status != -1)
				return status;
		} else if (c == ':')
			return usage_error(ctx,
			                   format("option %s needs a value", argv[optind - 1]));
		else if (c == 'h')
			global.help = true;
		else if (c == kVersion)
			global.version = true;
		else
			return usage_error(ctx, format("unknown option %s", argv[optind - 1]));
	}
	// For `qvctl --json ping` this is 2.
	global.command = optind;
	return -1;
}

// Parses the command's options and words (argv[0] is the command's name).
// Returns -1 when all is well, else the exit status.
int parse_command(Context &ctx, const Command &cmd, int argc, char **argv)
{
	static const option kOptions[] = {
		{ "json", no_argument, nullptr, kJson },
		{ "quiet", no_argument, nullptr, kQuiet },
		{ "verbose", no_argument, nullptr, 'v' },
		{ "timeout", required_argument, nullptr, kTimeout },
		{ "help", no_argument, nullptr, 'h' },
		{ "width", required_argument, nullptr, kWidth },
		{ "height", required_argument, nullptr, kHeight },
		{ "fps", required_argument, nullptr, kFps },
		{ "id", required_argument, nullptr, kId },
		{ "out", required_argument, nullptr, 'o' },
		{ "frames", required_argument, nullptr, kFrames },
		{ "seconds", required_argument, nullptr, kSeconds },
		{ "progress", no_argument, nullptr, kProgress },
		{ "listen", required_argument, nullptr, kListen },
		{ "token-file", required_argument, nullptr, kTokenFile },
		{ nullptr, 0, nullptr, 0 },
	};
	auto &o = ctx.opt;
	optind = 0; // restart getopt for the command's words
	opterr = 0;
	int c, index = -1;
	// The leading - hands over each word as code 1 where it stands, so options and words may be
	// mixed in any order.
	while ((c = getopt_long(argc, argv, "-:hvo:", kOptions, &index)) != -1) {
		// The option as given, for messages.
		const std::string name = index >= 0 ? std::string("--") + kOptions[index].name
		                         : c == '?' || c == ':' ? std::string(argv[optind - 1])
		                                                : std::string("-") + char(c);
		// getopt leaves index alone for a short option, so without the reset a -o after --json
		// would be named --json in messages.
		index = -1;
		unsigned bit = 0;
		long v = 0;
		switch (c) {
		case 1: // a word, in order
			o.args.emplace_back(optarg);
			continue;
		case kJson:
		case kQuiet:
		case 'v':
		case kTimeout: {
			int status = -1;
			// The result needs no check, as these four codes are exactly the ones it handles.
			take_shared_option(ctx, c, optarg, status);
			if (status != -1)
				return status;
			continue;
		}
		case 'h':
			o.help = true;
			continue;
		case kWidth:
		case kHeight:
		case kFps:
		case kId:
			bit = c == kWidth    ? kOptWidth
			      : c == kHeight ? kOptHeight
			      : c == kFps    ? kOptFps
			                     : kOptId;
			// Only the 32-bit range is enforced here, which keeps the int(v) below lossless;
			// cmd_config applies the narrower limits.
			if (!parse_int(optarg, INT32_MIN, INT32_MAX, v))
				return usage_error(ctx,
				                   format("%s needs a 32-bit integer, not '%s'",
				                          name.c_str(), optarg));
			(c == kWidth    ? o.width
			 : c == kHeight ? o.height
			 : c == kFps    ? o.fps
			                : o.id) = int(v);
			break;
		case 'o':
			bit = kOptOut;
			o.out = optarg;
			break;
		case kFrames:
			bit = kOptFrames;
			if (!parse_int(optarg, 1, LONG_MAX, v))
				return usage_error(
				    ctx, format("--frames needs a count, not '%s'", optarg));
			o.frames = v;
			break;
		case kSeconds: {
			bit = kOptSeconds;
			char *end;
			double s = strtod(optarg, &end);
			if (end == optarg || *end)
				return usage_error(
				    ctx, format("--seconds needs a number, not '%s'", optarg));
			o.seconds = s;
			break;
		}
		case kProgress:
			bit = kOptProgress;
			o.progress = true;
			break;
		case kListen:
			bit = kOptListen;
			o.listen = optarg;
			break;
		case kTokenFile:
			bit = kOptTokenFile;
			o.token_file = optarg;
			break;
		case ':':
			return usage_error(ctx, format("option %s needs a value", name.c_str()));
		default:
			return usage_error(ctx, format("unknown option %s", name.c_str()));
		}
		// Options shared by all commands have skipped this with continue. Any other case must set
		// bit, since a bit of 0 is refused for every command.
		if (!(cmd.options & bit))
			return usage_error(ctx,
			                   format("this command takes no option %s", name.c_str()));
	}
	return -1;
}

int check_word_count(const Context &ctx, const Command &cmd)
{
	const auto &words = ctx.opt.args;
	// The excess word at index max_words exists because size is greater: `camera start now` allows
	// one word and names 'now'.
	if (words.size() > cmd.max_words)
		return usage_error(ctx, "unexpected argument '" + words[cmd.max_words] + "'");
	if (words.size() < cmd.min_words)
		return usage_error(ctx, format("expected `qvctl %s %s`", cmd.name, cmd.synopsis));
	return -1;
}

} // namespace qvctl
