// A callback and its context, published together without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qv {

// A sequence lock over two atomics: a reader gets either the old pair or the
// new one, never a mix, on any architecture and without taking a lock. Writers
// are rare (registrations); readers run once per dispatched packet.
template <typename Fn>
class CallbackSlot
{
public:
	void publish(Fn fn, void *ctx)
	{
		uint32_t seq = seq_.load(std::memory_order_relaxed);
		for (;;) {
			if (seq & 1) {
				seq = seq_.load(std::memory_order_relaxed);
				continue;
			}
			if (seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire))
				break;
		}
		// Release stores: a reader that sees either new value also sees
		// the odd sequence written before it, and retries.
		fn_.store(fn, std::memory_order_release);
		ctx_.store(ctx, std::memory_order_release);
		seq_.store(seq + 2, std::memory_order_release);
	}

	std::pair<Fn, void *> load() const
	{
		for (;;) {
			uint32_t before = seq_.load(std::memory_order_acquire);
			if (before & 1)
				continue;
			// Acquire loads keep the second look at the sequence after
			// them.
			Fn fn = fn_.load(std::memory_order_acquire);
			void *ctx = ctx_.load(std::memory_order_acquire);
			if (seq_.load(std::memory_order_relaxed) == before)
				return { fn, ctx };
		}
	}

private:
	std::atomic<uint32_t> seq_{ 0 };
	std::atomic<Fn> fn_{ nullptr };
	std::atomic<void *> ctx_{ nullptr };
};

} // namespace qv
