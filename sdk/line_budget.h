// A limit on how many lines of one kind are printed per second.
#pragma once

#include "log.h"

#include <chrono>
#include <cstdint>

namespace qv {

// A module that floods packets the library cannot use would otherwise make
// it print a line for each, as fast as the link carries them. At most
// kPerSecond lines pass in each second; once that second is over, one line
// counts those that were skipped. Used by one thread (the reader).
class LineBudget
{
public:
	static constexpr uint32_t kPerSecond = 10;

	// Whether one more line may be printed now.
	bool take()
	{
		settle();
		if (printed_ < kPerSecond) {
			printed_++;
			return true;
		}
		skipped_++;
		return false;
	}

	// Reports the skipped lines of a second that is over.
	void settle()
	{
		const auto now = std::chrono::steady_clock::now();
		if (now - window_ < std::chrono::seconds(1))
			return;
		if (skipped_ != 0)
			log_print("qv_spp: %u lines about unexpected packets skipped\n", skipped_);
		window_ = now;
		printed_ = skipped_ = 0;
	}

private:
	std::chrono::steady_clock::time_point window_{};
	uint32_t printed_ = 0;
	uint32_t skipped_ = 0;
};

} // namespace qv
