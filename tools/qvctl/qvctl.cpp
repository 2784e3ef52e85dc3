// qvctl: command-line front end to libqv.
//
// Results go to standard output, libqv's own lines (see connection.h) and
// qvctl's messages to standard error. With --json every result, success or
// failure, is one JSON object on one line of the same shape (see output.h).
//
// By default it prints the results and nothing else, but on a terminal
// (standard error) its live feedback: the spinner of a wait longer than 2 s,
// the stream's live line, the upload bar. --quiet leaves only the results;
// -v/--verbose adds the library's lines, each begun with "libqv: ".
//
// Exit status: 0 success, 1 a failure of the module, the link or a file,
// 2 a usage error. A stream stopped by SIGINT or SIGTERM turns the camera
// off, prints its summary and exits with 0 when a frame arrived, else 1 (see
// stop_signals.h). A connection that cannot be made is reported with its
// cause and a hint of what to do (see connect_fault.h).
#include "arguments.h"
#include "commands.h"
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#ifndef QVCTL_VERSION
#define QVCTL_VERSION "0"
#endif

namespace {

using namespace qvctl;

// No library call is made: the result is null.
int print_version(Context &ctx)
{
	ctx.command = "version";
	JsonObject details;
	details.add("version", QVCTL_VERSION);
	emit(ctx, details, std::string("qvctl ") + QVCTL_VERSION + "\n", std::nullopt);
	return 0;
}

int run(int argc, char **argv)
{
	Context ctx;
	GlobalArguments global;
	if (int status = parse_global(ctx, argc, argv, global); status >= 0)
		return status;
	if (global.version)
		return print_version(ctx);
	if (global.command >= argc) {
		if (global.help) {
			print_help(ctx.out);
			return 0;
		}
		return usage_error(ctx, "no command given");
	}
	const char *name = argv[global.command];
	const Command *cmd = find_command(name);
	if (!cmd)
		return usage_error(ctx, std::string("unknown command ") + name);
	ctx.command = name;
	if (int status = parse_command(ctx, *cmd, argc - global.command, argv + global.command);
	    status >= 0)
		return status;
	if (global.help || ctx.opt.help) {
		print_command_help(ctx.out, *cmd);
		return 0;
	}
	if (int status = check_word_count(ctx, *cmd); status >= 0)
		return status;
	try {
		return cmd->run(ctx);
	} catch (const std::exception &e) {
		return fail(ctx, e.what());
	}
}

} // namespace

int main(int argc, char **argv)
{
	int status;
	try {
		status = run(argc, argv);
	} catch (const std::exception &e) { // while parsing the arguments
		fprintf(stderr, "qvctl: %s\n", e.what());
		status = kExitFailure;
	}
	if ((fflush(stdout) != 0 || ferror(stdout)) && status == 0) {
		fprintf(stderr, "qvctl: cannot write the results: %s\n", strerror(errno));
		status = kExitFailure;
	}
	return status;
}
