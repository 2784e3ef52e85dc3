// The command line: qvctl's own options before the command's name, then the
// command's options and words.
#pragma once

#include "commands.h"
#include "context.h"

namespace qvctl {

// What qvctl's own options asked for, and where the command's name is.
struct GlobalArguments {
	bool help = false;
	bool version = false;
	int command = 0; // index of the command's name in argv; argc when none
};

// Reads qvctl's own options (--json and --quiet into ctx.opt). Returns -1
// when all is well, else the exit status.
int parse_global(Context &ctx, int argc, char **argv, GlobalArguments &global);

// Parses the command's options and words (argv[0] is the command's name).
// Returns -1 when all is well, else the exit status.
int parse_command(Context &ctx, const Command &cmd, int argc, char **argv);

// A usage error unless the command got as many words as it takes. Returns -1
// when all is well, else the exit status.
int check_word_count(const Context &ctx, const Command &cmd);

} // namespace qvctl
