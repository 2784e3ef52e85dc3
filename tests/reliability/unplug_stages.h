// Unplugging the module at every stage of an exchange, over any transport:
// the commands under way and later ones fail, nothing hangs, the library
// stays quiet while the module is gone, and qv_uninit returns.
#pragma once

#include "module.h"

#include <ostream>

namespace qv::test {

// One transport's way of losing the module.
class UnplugRig
{
public:
	virtual ~UnplugRig() = default;
	virtual sim::Module &stand_in() = 0;
	// The module vanishes and the transport fails from now on.
	virtual void pull_the_plug() = 0;
	// What a transfer gives once the module is gone.
	virtual int lost_code() const = 0;
	// Whether the command under way at the loss may end with code.
	virtual bool ends_at_loss(int code) const { return code == lost_code(); }
	// What qv_uninit gives after the loss.
	virtual int uninit_after_loss() const = 0;
};

enum class Stage {
	kRequestWait,   // a request waits for an answer that has not come
	kFrameFetch,    // part of a multi-packet frame has come
	kUploadChunks,  // some chunks of a large upload have arrived
	kUploadClosing, // the upload's closing request (no deadline) waits for the verdict
	kVideoStream,   // video frames and boxes are streaming
};

struct StageCase {
	const char *name;
	Stage stage;
};

inline constexpr StageCase kStages[] = {
	{ "DuringARequestsWait", Stage::kRequestWait },
	{ "DuringAMultiPacketFrameFetch", Stage::kFrameFetch },
	{ "InTheMiddleOfAnUpload", Stage::kUploadChunks },
	{ "DuringTheUploadsClosingRequest", Stage::kUploadClosing },
	{ "DuringAVideoStream", Stage::kVideoStream },
};

inline void PrintTo(const StageCase &c, std::ostream *os)
{
	*os << c.name;
}

// Brings the connected library to `stage`, pulls the plug and checks the
// aftermath (gtest assertions). Prints the lines per second measured while
// the module is gone on stderr.
void unplug_during(UnplugRig &rig, Stage stage);

} // namespace qv::test
