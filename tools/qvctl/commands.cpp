/*
 * Holds the table of qvctl's commands and prints the help from it. One entry carries a command's
 * help texts, the mask of options that parse_command accepts, the word limits that
 * check_word_count applies, and the handler. find_command looks an entry up by name, while
 * print_help and print_command_help format the same entries, so a command added to the table
 * appears in the lookup and in both kinds of help. The texts are joined without separators, which
 * makes their line endings part of the layout.
 */
#include "commands.h"

#include "output.h"

namespace qvctl {
namespace {

// The options that every command takes, before or after its name.
const char kCommonOptions[] =
    "  --json             print the result as one JSON object on one line, also on\n"
    "                     failure: {\"ok\", \"command\", \"error\" (failures), \"result\"\n"
    "                     (the library's result code), \"details\" (the data)}\n"
    "  --quiet            print the results only: no progress bar, spinner or\n"
    "                     live line on a terminal; errors and warnings stay\n"
    "  -v, --verbose      add libqv's own lines on standard error, each begun with\n"
    "                     \"libqv: \", and the stream's notice that it runs\n"
    "  --timeout SECONDS  limit every wait of the command to SECONDS: each\n"
    "                     request's wait for its answer, and an upload's wait for\n"
    "                     the module's verdict. More than 0 and at most 86400\n"
    "                     (fractions allowed); anything else is a usage error\n"
    "                     (exit 2). Without it a request waits 20 s and the\n"
    "                     verdict as long as the module takes\n"
    "  -h, --help         show this help\n";

// Fields run: name, synopsis, summary, options' help, notes, option mask, fewest words, most
// words, handler. The mask and the options' help are separate, so a new option has to go into
// both, and parse_command must know its bit. For stream the mask is kOptFrames | kOptSeconds with
// 0 and 0 words, so `stream --frames 5` is accepted, while `stream now` and `stream --width 5` are
// usage errors. Options' help and notes are either empty or end in a newline; a summary has no
// full stop, because print_command_help adds one.
const Command kCommandTable[] = {
	{ "info", "", "version, camera configuration and self-test in one report", "", "", 0, 0, 0,
	  cmd_info },
	{ "ping", "", "check that the module answers", "", "", 0, 0, 0, cmd_ping },
	{ "config", "get | set [--width N] [--height N] [--fps N] [--id N]",
	  "read or change the camera configuration",
	  "  --width N, --height N\n"
	  "                     the frame size, each 1 to 65535\n"
	  "  --fps N            frames per second, 1 to 2147483647\n"
	  "  --id N             the configuration's id, any 32-bit integer\n",
	  "`config set` changes the values given and keeps the module's current\n"
	  "others; a value out of range is a usage error (exit 2), and nothing reaches\n"
	  "the module. The configuration is read back after setting: a value the\n"
	  "module did not take is a failure.\n",
	  kOptWidth | kOptHeight | kOptFps | kOptId, 1, 1, cmd_config },
	{ "selftest", "", "run the module's self-test (fails unless every part passes)", "", "", 0,
	  0, 0, cmd_selftest },
	{ "camera", "start | stop", "start or stop the camera (stopping also stops the video)", "",
	  "", 0, 1, 1, cmd_camera },
	{ "video", "start", "start the video stream (the camera must be on)", "", "", 0, 1, 1,
	  cmd_video },
	{ "stream", "[--frames N] [--seconds S]",
	  "start camera and video, count the frames delivered, stop the camera",
	  "  --frames N         stop after N frames (a failure if fewer arrive in time)\n"
	  "  --seconds S        stop after S seconds (default 3; 30 with --frames)\n",
	  "Reports frames/s and MB/s over the intervals between frames, and the\n"
	  "frame size. On a terminal a live line shows frames, frames/s and MB/s.\n"
	  "\n"
	  "SIGINT (Ctrl-C) or SIGTERM ends the stream early: qvctl stops the video and\n"
	  "the camera, reports what arrived (with \"stopped by: SIGINT\" or SIGTERM), and\n"
	  "exits 0 when a frame arrived, else 1. A second signal ends qvctl at once,\n"
	  "and may leave the camera on.\n",
	  kOptFrames | kOptSeconds, 0, 0, cmd_stream },
	{ "frame", "--out FILE", "fetch one frame and write it as a PNG image",
	  "  -o, --out FILE     the PNG file to write\n",
	  "Bytes per pixel = stride / width: 1 is grey, 2 is YUYV 4:2:2 (converted\n"
	  "to RGB, BT.601 limited range), 3 is RGB; anything else is an error.\n"
	  "FILE is replaced whole: written beside it and renamed over it; a device,\n"
	  "FIFO or link is written in place.\n",
	  kOptOut, 0, 0, cmd_frame },
	{ "upload", "model | model2 | firmware FILE [--progress]",
	  "upload a file, then report the module's verdict",
	  "  --progress         show the progress also when standard error is not a\n"
	  "                     terminal, and also with --quiet or --json\n",
	  "On a terminal a progress bar shows bytes, percent and rate. An empty FILE\n"
	  "is sent too, with a warning: the module decides.\n",
	  kOptProgress, 2, 2, cmd_upload },
	{ "blob-parms", "FILE", "send blob parameters: a file of 16-byte entries", "", "", 0, 1, 1,
	  cmd_entries },
	{ "mean-std", "FILE", "send mean and standard-deviation values: a file of 16-byte entries",
	  "", "", 0, 1, 1, cmd_entries },
	{ "boxes", "FILE", "send box entries (not answered): a file of 16-byte entries", "", "", 0,
	  1, 1, cmd_entries },
	{ "serve", "[--listen ADDR:PORT] [--token-file FILE]",
	  "serve a live preview and the module's controls to a web browser",
	  "  --listen ADDR:PORT where to listen (default 127.0.0.1:8080); port 0 picks\n"
	  "                     a free port, and the port chosen is printed\n"
	  "  --token-file FILE  the token that changes of state need (otherwise\n"
	  "                     QV_SERVE_TOKEN, or a random one)\n",
	  "Prints the page's address with the token after '#'. Viewing needs no token;\n"
	  "the camera, the configuration and uploads do. Runs until SIGINT (Ctrl-C)\n"
	  "or SIGTERM, then stops the camera and exits 0 (a second signal ends it at\n"
	  "once).\n",
	  kOptListen | kOptTokenFile, 0, 0, cmd_serve },
	{ "help", "[COMMAND]", "show help for qvctl or a command", "", "", 0, 0, 1, cmd_help },
};

// text with each line indented by two more spaces.
std::string indented(const std::string &text)
{
	// Copies line by line, each with its own newline, so "a\nb" becomes "  a\n  b". A last line
	// without a newline ends at text.size(), which also ends the loop; empty text stays empty.
	std::string out;
	size_t start = 0;
	while (start < text.size()) {
		const size_t end = text.find('\n', start);
		const size_t next = end == std::string::npos ? text.size() : end + 1;
		out += "  " + text.substr(start, next - start);
		start = next;
	}
	return out;
}

} // namespace

// The match is exact and case-sensitive; abbreviations are not found. The pointer leads into the
// static table, so it stays valid and must not be freed. An unknown name gives nullptr, which the
// caller has to check.
const Command *find_command(const std::string &name)
{
	for (const Command &c : kCommandTable)
		if (name == c.name)
			return &c;
	return nullptr;
}

// Empty texts leave no gaps: the space before the synopsis and the blank line before the notes are
// printed only when there is something to follow. For ping the first line is `usage: qvctl ping
// [OPTIONS]`. The common options come straight after the command's own, so the latter must end in
// a newline.
void print_command_help(FILE *f, const Command &c)
{
	fprintf(f, "usage: qvctl %s%s%s [OPTIONS]\n%s.\n\noptions:\n%s%s%s%s", c.name,
	        *c.synopsis ? " " : "", c.synopsis, c.summary, c.options_help, kCommonOptions,
	        *c.notes ? "\n" : "", c.notes);
}

// Goes through the table twice: first for the list of commands with their summaries, then for the
// options of those commands that have some. The common options are printed once in between instead
// of under each command.
void print_help(FILE *f)
{
	fputs("usage: qvctl [OPTIONS] COMMAND [ARGS...]\n"
	      "Controls the QV camera module (USB 040e:f63b) through libqv.\n\ncommands:\n",
	      f);
	for (const Command &c : kCommandTable) {
		std::string head = std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis;
		// Keeps the summaries in one column. `stream [--frames N] [--seconds S]` is 33 characters
		// and shares its line with the summary; the head for config is longer than 38, so it gets
		// a line to itself and an empty 38-wide field pads the summary on the next one. The limit
		// and the width in both formats have to change together.
		if (head.size() > 38)
			fprintf(f, "  %s\n  %-38s %s\n", head.c_str(), "", c.summary);
		else
			fprintf(f, "  %-38s %s\n", head.c_str(), c.summary);
	}
	fprintf(f,
	        "\noptions, before or after the command:\n%s  --version          print qvctl's "
	        "version\n",
	        kCommonOptions);
	fputs("\ncommand options:\n", f);
	// Commands without options of their own, such as ping, are left out so that no bare heading
	// appears. The extra indent sets the options below the command's name.
	for (const Command &c : kCommandTable)
		if (*c.options_help)
			fprintf(f, "  %s:\n%s", c.name, indented(c.options_help).c_str());
	fputs("\nResults go to standard output; errors, live feedback on a terminal and\n"
	      "libqv's lines (-v) to standard error.\n"
	      "Exit status: 0 success, 1 failure, 2 usage error (also for words a command\n"
	      "does not take).\n"
	      "Run `qvctl COMMAND --help` for a command's options and notes.\n",
	      f);
}

// Help that was asked for goes to ctx.out and returns 0, whereas an unknown name is a usage error.
// The table allows at most one word here, so only a[0] is looked at.
int cmd_help(Context &ctx)
{
	const auto &a = ctx.opt.args;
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
