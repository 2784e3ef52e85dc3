#include "waiting.h"

#include "output.h"
#include "status_line.h"

namespace qvctl {
namespace {

constexpr auto kQuietPeriod = std::chrono::seconds(2);
constexpr auto kFrameTime = std::chrono::milliseconds(100);
constexpr const char kFrames[] = { '|', '/', '-', '\\' };

} // namespace

Waiting::Waiting(const Options &opt, std::string what)
    : what_(std::move(what)), since_(Clock::now())
{
	if (live_feedback(opt))
		thread_ = std::thread([this] { spin(); });
}

Waiting::~Waiting()
{
	if (!thread_.joinable())
		return;
	{
		std::lock_guard lk(lock_);
		done_ = true;
	}
	wake_.notify_one();
	thread_.join();
	if (shown_)
		status_line::clear();
}

void Waiting::moved()
{
	std::lock_guard lk(lock_);
	since_ = Clock::now();
	if (shown_)
		status_line::clear();
	shown_ = false;
}

void Waiting::spin()
{
	std::unique_lock lk(lock_);
	for (unsigned frame = 0; !done_;) {
		const auto due = since_ + kQuietPeriod;
		if (Clock::now() < due) {
			wake_.wait_until(lk, due);
			continue;
		}
		status_line::show(format("%c waiting for %s (%.0f s)", kFrames[frame++ % 4],
		                         what_.c_str(), seconds_since(since_)));
		shown_ = true;
		wake_.wait_for(lk, kFrameTime);
	}
}

} // namespace qvctl
