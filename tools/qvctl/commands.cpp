#include "commands.h"

#include "output.h"

namespace qvctl {
namespace {

const char kCommonOptions[] =
    "  --json       print the result as one JSON object (also on failure)\n"
    "  --quiet      drop libqv's own lines (normally on standard error) and,\n"
    "               unless --progress is given, the upload progress\n"
    "  -h, --help   show this help\n";

const Command kCommandTable[] = {
	{ "info", "", "version, camera configuration and self-test in one report", "", "", 0,
	  cmd_info },
	{ "ping", "", "check that the module answers", "", "", 0, cmd_ping },
	{ "config", "get | set [--width N] [--height N] [--fps N] [--id N]",
	  "read or change the camera configuration",
	  "  --width N, --height N, --fps N, --id N\n"
	  "               values to set; the others keep the module's current ones\n",
	  "The configuration is read back after setting: a value the module did not\n"
	  "take is a failure.\n",
	  kOptWidth | kOptHeight | kOptFps | kOptId, cmd_config },
	{ "selftest", "", "run the module's self-test (fails unless every part passes)", "", "", 0,
	  cmd_selftest },
	{ "camera", "start | stop", "start or stop the camera (stopping also stops the video)", "",
	  "", 0, cmd_camera },
	{ "video", "start", "start the video stream (the camera must be on)", "", "", 0,
	  cmd_video },
	{ "stream", "[--frames N] [--seconds S]",
	  "start camera and video, count the frames delivered, stop the camera",
	  "  --frames N   stop after N frames (a failure if fewer arrive in time)\n"
	  "  --seconds S  stop after S seconds (default 3; 30 with --frames)\n",
	  "Reports frames/s and MB/s over the intervals between frames, and the\n"
	  "frame size. Unless --quiet, a line on standard error says when the\n"
	  "stream runs.\n"
	  "\n"
	  "SIGINT (Ctrl-C) or SIGTERM ends the stream early: qvctl stops the video and\n"
	  "the camera, reports what arrived (with \"stopped by: SIGINT\" or SIGTERM), and\n"
	  "then exits by that signal, so a shell sees status 130 or 143. A second\n"
	  "signal ends qvctl at once, and may leave the camera on.\n",
	  kOptFrames | kOptSeconds, cmd_stream },
	{ "frame", "--out FILE", "fetch one frame and write it as a PNG image",
	  "  -o, --out FILE  the PNG file to write\n",
	  "Bytes per pixel = stride / width: 1 is grey, 2 is YUYV 4:2:2 (converted\n"
	  "to RGB, BT.601 limited range), 3 is RGB; anything else is an error.\n",
	  kOptOut, cmd_frame },
	{ "upload", "model | model2 | firmware FILE",
	  "upload a file, then report the module's verdict",
	  "  --progress   show progress also when standard error is not a terminal,\n"
	  "               and also with --quiet\n",
	  "On a terminal a progress bar shows bytes, percent and rate.\n", kOptProgress,
	  cmd_upload },
	{ "blob-parms", "FILE", "send blob parameters: a file of 16-byte entries", "", "", 0,
	  cmd_entries },
	{ "mean-std", "FILE", "send mean and standard-deviation values: a file of 16-byte entries",
	  "", "", 0, cmd_entries },
	{ "boxes", "FILE", "send box entries (not answered): a file of 16-byte entries", "", "", 0,
	  cmd_entries },
	{ "help", "[COMMAND]", "show help for qvctl or a command", "", "", 0, cmd_help },
};
} // namespace

const Command *find_command(const std::string &name)
{
	for (const Command &c : kCommandTable)
		if (name == c.name)
			return &c;
	return nullptr;
}

void print_command_help(FILE *f, const Command &c)
{
	fprintf(f, "usage: qvctl %s%s%s [--json] [--quiet]\n%s.\n\noptions:\n%s%s%s%s", c.name,
	        *c.synopsis ? " " : "", c.synopsis, c.summary, c.options_help, kCommonOptions,
	        *c.notes ? "\n" : "", c.notes);
}

void print_help(FILE *f)
{
	fputs("usage: qvctl [--json] [--quiet] COMMAND [ARGS...]\n"
	      "Controls the QV camera module (USB 040e:f63b) through libqv.\n\ncommands:\n",
	      f);
	for (const Command &c : kCommandTable) {
		std::string head = std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis;
		if (head.size() > 38)
			fprintf(f, "  %s\n  %-38s %s\n", head.c_str(), "", c.summary);
		else
			fprintf(f, "  %-38s %s\n", head.c_str(), c.summary);
	}
	fprintf(f,
	        "\noptions:\n%s  --version    print qvctl's version\n\n"
	        "Results go to standard output, errors and libqv's lines to standard error.\n"
	        "Exit status: 0 success, 1 failure, 2 usage error.\n"
	        "Run `qvctl COMMAND --help` for a command's options.\n",
	        kCommonOptions);
}

int cmd_help(Context &ctx)
{
	const auto &a = ctx.opt.args;
	if (a.size() > 1)
		return usage_error(ctx, "expected at most one COMMAND");
	if (a.empty()) {
		print_help(ctx.out);
		return 0;
	}
	const Command *c = find_command(a[0]);
	if (!c)
		return usage_error(ctx, "unknown command " + a[0]);
	print_command_help(ctx.out, *c);
	return 0;
}

} // namespace qvctl
