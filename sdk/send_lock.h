// The lock that keeps one message at a time on an endpoint's transport.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

// A lock whose waiters may give up at a deadline. It sleeps on a condition
// variable (no spinning), and is a standard TimedLockable, so std::unique_lock
// works with it.
class SendLock
{
public:
	void lock()
	{
		std::unique_lock l(mutex_);
		released_.wait(l, [&] { return !held_; });
		held_ = true;
	}

	template <typename Clock, typename Duration>
	bool try_lock_until(const std::chrono::time_point<Clock, Duration> &deadline)
	{
		std::unique_lock l(mutex_);
		if (!released_.wait_until(l, deadline, [&] { return !held_; }))
			return false;
		held_ = true;
		return true;
	}

	void unlock()
	{
		{
			std::lock_guard l(mutex_);
			held_ = false;
		}
		released_.notify_one();
	}

private:
	std::mutex mutex_;
	std::condition_variable released_;
	bool held_ = false;
};

} // namespace qv
