// A callback and its context, replaced safely while deliveries run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

// True on a protocol endpoint's reader thread, which runs the packet handlers
// and the callbacks that they call.
inline thread_local bool t_on_reader_thread = false;

// A registration replaces (fn, ctx) as one pair and then waits until every
// call of the old pair has returned, so that the caller may free the old ctx.
// It never waits on a reader thread (a callback there registering anew would
// wait for itself or for a call that waits for the reader) nor for calls of
// its own thread further up the stack. Waiting sleeps on a condition variable:
// a registrar of higher priority never starves the thread it waits for.
// Calls started after a registration are not waited for, so a stream of calls
// cannot hold a registrar for ever. Deliveries take the mutex twice and
// allocate nothing.
template <typename Fn>
class CallbackSlot
{
public:
	void publish(Fn fn, void *ctx)
	{
		std::unique_lock lock(mutex_);
		fn_ = fn;
		ctx_ = ctx;
		older_ += current_;
		current_ = 0;
		generation_++;
		if (t_on_reader_thread)
			return;
		const uint32_t own = calls_on_this_thread();
		returned_.wait(lock, [&] { return older_ == own; });
	}

	bool has_callback()
	{
		std::lock_guard lock(mutex_);
		return fn_ != nullptr;
	}

	// Calls call(fn, ctx) with the current pair, unless it is empty; returns
	// whether it called.
	template <typename Call>
	bool invoke(Call &&call)
	{
		Fn fn;
		void *ctx;
		uint64_t generation;
		{
			std::lock_guard lock(mutex_);
			if (!fn_)
				return false;
			fn = fn_;
			ctx = ctx_;
			generation = generation_;
			current_++;
		}
		Frame frame{ this, t_frames };
		t_frames = &frame;
		call(fn, ctx);
		t_frames = frame.up;

		std::lock_guard lock(mutex_);
		if (generation == generation_) {
			current_--;
		} else {
			older_--;
			returned_.notify_all();
		}
		return true;
	}

private:
	// The calls running on this thread, innermost first.
	struct Frame {
		const void *slot;
		Frame *up;
	};
	static inline thread_local Frame *t_frames = nullptr;

	uint32_t calls_on_this_thread() const
	{
		uint32_t n = 0;
		for (const Frame *f = t_frames; f; f = f->up)
			n += f->slot == this;
		return n;
	}

	std::mutex mutex_;
	std::condition_variable returned_;
	Fn fn_ = nullptr;
	void *ctx_ = nullptr;
	uint64_t generation_ = 0; // registrations so far
	uint32_t current_ = 0;    // running calls of the current pair
	uint32_t older_ = 0;      // running calls of replaced pairs
};

} // namespace qv
