// qvctl's commands: the table that names them, their help, and the function
// that runs each. A command returns the exit status.
#pragma once

#include "context.h"

#include <cstddef>
#include <cstdio>
#include <string>

namespace qvctl {

struct Command {
	const char *name;
	const char *synopsis; // after "qvctl NAME"
	const char *summary;
	const char *options_help;    // the command's own options, for --help
	const char *notes;           // said after the options
	unsigned options;            // OptionBit set
	size_t min_words, max_words; // words after the name, options aside
	int (*run)(Context &);
};

// Null for a name that is no command.
const Command *find_command(const std::string &name);

void print_help(FILE *f);
void print_command_help(FILE *f, const Command &c);

// The module's state: queries.cpp
int cmd_info(Context &ctx);
int cmd_ping(Context &ctx);
int cmd_selftest(Context &ctx);
// Camera, video and configuration: camera.cpp
int cmd_camera(Context &ctx);
int cmd_video(Context &ctx);
int cmd_config(Context &ctx);
// stream.cpp
int cmd_stream(Context &ctx);
// frame.cpp
int cmd_frame(Context &ctx);
// upload.cpp
int cmd_upload(Context &ctx);
// blob-parms, mean-std, boxes: entries.cpp
int cmd_entries(Context &ctx);
// the web preview: serve/serve.cpp
int cmd_serve(Context &ctx);
// commands.cpp
int cmd_help(Context &ctx);

} // namespace qvctl
