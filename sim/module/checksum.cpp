// The upload checksum, summed over any split of the bytes.
#include "module.h"

#include "qv_api_internal.h"

#include <algorithm>
#include <cstring>

namespace qv::sim {

namespace {

// The library's checksum takes a 32-bit length; a whole number of words below
// that at a time keeps the sum exact.
constexpr size_t kMaxWordsRun = size_t(1) << 30;

uint32_t sum_of_words(const uint8_t *data, size_t size)
{
	uint32_t sum = 0;
	for (size_t done = 0; done < size;) {
		const size_t run = std::min(size - done, kMaxWordsRun);
		sum += calculate_checksum(data + done, static_cast<uint32_t>(run));
		done += run;
	}
	return sum;
}

} // namespace

void Checksum::add(const uint8_t *data, size_t size)
{
	// Complete a word left partial by an earlier call first.
	while (tail_size_ != 0 && size != 0) {
		tail_[tail_size_++ & 3] = *data++;
		size--;
		if (tail_size_ == 4) {
			sum_ += calculate_checksum(tail_, 4);
			tail_size_ = 0;
		}
	}
	const size_t whole = size - size % 4;
	sum_ += sum_of_words(data, whole);
	// At most three bytes are left here; the mask tells the compiler so.
	for (size_t i = whole; i < size; i++)
		tail_[tail_size_++ & 3] = data[i];
}

uint32_t Checksum::value() const
{
	return sum_ + calculate_checksum(tail_, static_cast<uint32_t>(tail_size_));
}

bool Checksum::merge(const Checksum &next)
{
	if (tail_size_ != 0)
		return false;
	sum_ += next.sum_;
	memcpy(tail_, next.tail_, sizeof(tail_));
	tail_size_ = next.tail_size_;
	return true;
}

uint32_t checksum_of(std::span<const uint8_t> bytes)
{
	Checksum c;
	c.add(bytes.data(), bytes.size());
	return c.value();
}

} // namespace qv::sim
