// The soak: application threads send a mix of commands and frame fetches
// while the module floods video and box indications. Runs against whatever
// the library is connected to (the in-process link or the emulated USB
// device); the module is the stand-in that serves it.
#pragma once

#include "module.h"

#include <cstdint>

namespace qv::test {

struct SoakPlan {
	uint64_t requests = 100000; // command calls in all, frame fetches included
	int threads = 4;
	// The configuration of the fetched frames and of the video stream.
	int width = 64;
	int height = 48;
	int fps = 1000;
	// Resident memory beside the library's that may grow with the load, on
	// top of the usual slack.
	int64_t extra_rss_slack_kb = 0;
};

// Runs the plan with gtest assertions: every command succeeds with the
// answer meant for it, every callback sees intact data in order, and
// memory, descriptors and threads do not grow from the end of a warm-up
// (a tenth of the requests) to the end. Prints the figures on stderr.
void soak(sim::Module &module, const SoakPlan &plan);

} // namespace qv::test
