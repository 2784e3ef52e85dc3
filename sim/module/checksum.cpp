// The upload checksum, summed over any split of the bytes.
#include "module.h"

#include "detail.h"

#include <cstring>

namespace qv::sim {

using detail::load_le32;

void Checksum::add(const uint8_t *data, size_t size)
{
	// Complete a word left partial by an earlier call first.
	while (tail_size_ != 0 && size != 0) {
		tail_[tail_size_++ & 3] = *data++;
		size--;
		if (tail_size_ == 4) {
			sum_ += load_le32(tail_);
			tail_size_ = 0;
		}
	}
	const size_t words = size / 4;
	uint32_t sum = 0;
	for (size_t i = 0; i < words; i++) {
		uint32_t w;
		memcpy(&w, data + 4 * i, 4);
		sum += w; // the targets are little-endian
	}
	sum_ += sum;
	// At most three bytes are left here; the mask tells the compiler so.
	for (size_t i = words * 4; i < size; i++)
		tail_[tail_size_++ & 3] = data[i];
}

uint32_t Checksum::value() const
{
	uint32_t tail = 0;
	for (size_t i = 0; i < tail_size_; i++)
		tail = (tail + tail_[i]) << 8;
	return sum_ + tail;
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
