// What a command runs with: the options given on the command line and where
// its results go.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

// Options, by bit, so that each command can say which it takes.
enum OptionBit : unsigned {
	kOptWidth = 1u << 0,
	kOptHeight = 1u << 1,
	kOptFps = 1u << 2,
	kOptId = 1u << 3,
	kOptOut = 1u << 4,
	kOptFrames = 1u << 5,
	kOptSeconds = 1u << 6,
	kOptProgress = 1u << 7,
	kOptListen = 1u << 8,
	kOptTokenFile = 1u << 9,
};

struct Options {
	bool json = false;
	bool quiet = false;
	bool verbose = false;            // the library's lines on standard error
	std::optional<int> timeout_ms{}; // --timeout: the limit of each wait
	bool help = false;
	bool progress = false;
	std::optional<int> width, height, fps, id;
	std::string out;
	std::optional<long> frames;
	std::optional<double> seconds;
	std::optional<std::string> listen, token_file; // serve
	std::vector<std::string> args;                 // words after the command's name
};

struct Context {
	FILE *out = stdout; // the results
	Options opt;
	std::string command;
};

} // namespace qvctl
