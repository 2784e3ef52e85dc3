// The emulated device's URB queue.
//
// Bulk IN follows the host side of Linux's dummy_hcd (drivers/usb/gadget/udc/
// dummy_hcd.c, transfer()), the reference for how a real stack hands a
// gadget's transfers to the host's URBs; the gadget stand-in in a VM on that
// stack behaves so. For the URB at the front and the oldest transfer, with
// room the URB's free bytes and left the transfer's:
//   - while min(room, left) is at least one packet, the URB takes the whole
//     packets of it;
//   - otherwise the URB takes min(room, left) bytes as a short packet (a
//     zero-length one when that is 0), which ends both: the URB completes
//     with 0, or with -EOVERFLOW when left was larger than room. Either way
//     the transfer is complete on the device side, so what the URB had no
//     room for is dropped and the next URB starts with the next transfer;
//   - a transfer that runs out on a whole packet is done unless a
//     zero-length packet follows it (zlp_after_whole_packets): the URB goes
//     on with the next transfer;
//   - a full URB completes; a zero-length packet still due then ends the
//     next URB, empty.
//
// A discarded URB completes with -ENOENT and the bytes it had taken, as the
// kernel's usbfs reports an unlinked URB.
#include "urb_queue.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::sim {

namespace {

usbdevfs_urb *urb_of(UMockdevIoctlData *d)
{
	return reinterpret_cast<usbdevfs_urb *>(d->data);
}

} // namespace

UMockdevIoctlData *resolve(UMockdevIoctlData *d, size_t offset, size_t len)
{
	GError *err = nullptr;
	UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, offset, len, &err);
	if (err)
		g_error_free(err);
	return r;
}

UrbQueue::UrbQueue(std::map<uint8_t, uint16_t> packet_sizes, bool zlp_after_whole_packets)
    : packet_sizes_(std::move(packet_sizes)), zlp_after_whole_packets_(zlp_after_whole_packets)
{
}

UrbQueue::~UrbQueue()
{
	for (auto &q : pending_)
		for (auto &x : q)
			release(x);
	for (auto &x : done_)
		release(x);
	for (auto &[client, urb] : reaped_)
		g_object_unref(urb);
}

void UrbQueue::release(Urb &x)
{
	if (x.buf)
		g_object_unref(x.buf);
	g_object_unref(x.urb);
	x.urb = x.buf = nullptr;
}

size_t UrbQueue::packet_size(uint8_t endpoint) const
{
	auto it = packet_sizes_.find(endpoint);
	return it != packet_sizes_.end() && it->second != 0 ? it->second : 512;
}

size_t UrbQueue::limit(const Urb &x) const
{
	const Fault &f = fault_[idx(x.in ? Dir::in : Dir::out)];
	return f.frozen ? std::min<size_t>(f.partial, static_cast<size_t>(x.len))
	                : static_cast<size_t>(x.len);
}

// The IN URB at the front can take bytes; true only between a change and the
// next ioctl, which moves them.
bool UrbQueue::in_movable() const
{
	return !pending_[0].empty() && !fault_[0].frozen && !inq_.empty();
}

bool UrbQueue::reapable() const
{
	return !done_.empty() || in_movable();
}

void UrbQueue::copy_in(Urb &x, Transfer &t, size_t n)
{
	if (n == 0)
		return;
	memcpy(x.buf->data + x.moved, t.bytes.data() + t.head, n);
	t.head += n;
	x.moved += static_cast<int>(n);
	inq_bytes_ -= n;
}

void UrbQueue::drop_transfer()
{
	inq_bytes_ -= inq_.front().left();
	inq_.pop_front();
}

// One step of the front IN URB on the oldest transfer, as described at the
// top of this file; true when the URB is complete, with *status.
bool UrbQueue::step_in(Urb &x, int *status)
{
	Transfer &t = inq_.front();
	const size_t room = static_cast<size_t>(x.len - x.moved);
	const size_t left = t.left();
	size_t n = std::min(room, left);
	if (n < x.packet) {
		copy_in(x, t, n);
		drop_transfer();
		*status = left > room ? -EOVERFLOW : 0;
		return true;
	}
	copy_in(x, t, n - n % x.packet);
	if (t.left() == 0 && !t.zlp)
		drop_transfer();
	*status = 0;
	return x.moved == x.len;
}

void UrbQueue::move_in()
{
	while (in_movable()) {
		int status = 0;
		if (step_in(pending_[0].front(), &status))
			finish(pending_[0], pending_[0].begin(), status);
	}
}

// A frozen IN URB that is discarded takes at most the frozen number of bytes
// from the oldest transfer.
void UrbQueue::take_frozen_in(Urb &x)
{
	const size_t cap = limit(x);
	if (inq_.empty() || static_cast<size_t>(x.moved) >= cap)
		return;
	Transfer &t = inq_.front();
	copy_in(x, t, std::min(cap - static_cast<size_t>(x.moved), t.left()));
	if (t.left() == 0 && !t.zlp)
		drop_transfer();
}

void UrbQueue::finish(Urbs &q, Urbs::iterator it, int status)
{
	it->status = status;
	done_.push_back(*it);
	q.erase(it);
}

void UrbQueue::begin_ioctl(Client client)
{
	if (auto it = reaped_.find(client); it != reaped_.end()) {
		g_object_unref(it->second);
		reaped_.erase(it);
	}
	move_in();
}

void UrbQueue::drop(Client client)
{
	auto drop_from = [&](Urbs &q) {
		std::erase_if(q, [&](Urb &x) {
			if (x.client != client)
				return false;
			release(x);
			return true;
		});
	};
	for (auto &q : pending_)
		drop_from(q);
	drop_from(done_);
	begin_ioctl(client);
}

int UrbQueue::submit(Client client, UMockdevIoctlData *arg)
{
	if (gone_)
		return ENODEV;
	Urb x;
	x.client = client;
	x.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
	if (!x.urb)
		return EFAULT;
	usbdevfs_urb *u = urb_of(x.urb);
	if (u->type != USBDEVFS_URB_TYPE_BULK || u->buffer_length < 0) {
		release(x);
		return EINVAL;
	}
	x.in = (u->endpoint & 0x80) != 0;
	x.packet = packet_size(u->endpoint);
	x.len = u->buffer_length;
	if (x.len > 0) {
		x.buf = resolve(x.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(x.len));
		if (!x.buf) {
			release(x);
			return EFAULT;
		}
	}
	const Dir dir = x.in ? Dir::in : Dir::out;
	submitted_[idx(dir)]++;
	Fault &f = fault_[idx(dir)];
	if (f.fail_count > 0) {
		f.fail_count--;
		x.status = -f.err;
		done_.push_back(x);
	} else if (!x.in && x.len == 0 && !f.frozen) {
		done_.push_back(x);
	} else {
		pending_[idx(dir)].push_back(x);
	}
	return 0;
}

int UrbQueue::discard(Client client, UMockdevIoctlData *arg)
{
	if (gone_)
		return ENODEV;
	const unsigned long addr = *reinterpret_cast<unsigned long *>(arg->data);
	for (auto &q : pending_) {
		for (auto it = q.begin(); it != q.end(); ++it) {
			if (it->client != client || it->urb->client_addr != addr)
				continue;
			if (it->in && fault_[0].frozen)
				take_frozen_in(*it);
			finish(q, it, -ENOENT);
			return 0;
		}
	}
	// Completed already (or never submitted): nothing to unlink.
	return EINVAL;
}

int UrbQueue::reap(Client client, UMockdevIoctlData *arg)
{
	const auto it = std::find_if(done_.begin(), done_.end(),
	                             [&](const Urb &x) { return x.client == client; });
	if (it == done_.end())
		return gone_ ? ENODEV : EAGAIN;

	UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
	if (!slot)
		return EFAULT;
	Urb x = *it;
	done_.erase(it);
	urb_of(x.urb)->status = x.status;
	urb_of(x.urb)->actual_length = x.moved;
	umockdev_ioctl_data_set_ptr(slot, 0, x.urb);
	g_object_unref(slot);
	reaped_[client] = x.urb;
	x.urb = nullptr;
	if (x.buf)
		g_object_unref(x.buf);
	return 0;
}

bool UrbQueue::out_readable() const
{
	return !pending_[1].empty() &&
	       static_cast<size_t>(pending_[1].front().moved) < limit(pending_[1].front());
}

size_t UrbQueue::take_out(uint8_t *buf, size_t len)
{
	Urb &x = pending_[1].front();
	const size_t n = std::min(len, limit(x) - static_cast<size_t>(x.moved));
	memcpy(buf, x.buf->data + x.moved, n);
	x.moved += static_cast<int>(n);
	if (x.moved == x.len && !fault_[1].frozen)
		finish(pending_[1], pending_[1].begin(), 0);
	return n;
}

void UrbQueue::queue_in(const uint8_t *buf, size_t len)
{
	inq_.push_back({ std::vector<uint8_t>(buf, buf + len), 0, zlp_after_whole_packets_ });
	inq_bytes_ += len;
}

void UrbQueue::fail_next(Dir dir, int count, int err)
{
	fault_[idx(dir)].fail_count = count;
	fault_[idx(dir)].err = err;
}

void UrbQueue::freeze(Dir dir, size_t partial)
{
	fault_[idx(dir)].frozen = true;
	fault_[idx(dir)].partial = partial;
}

void UrbQueue::thaw(Dir dir)
{
	fault_[idx(dir)].frozen = false;
	if (dir == Dir::out) {
		// URBs the device has read completely can complete now.
		while (!pending_[1].empty() && pending_[1].front().moved == pending_[1].front().len)
			finish(pending_[1], pending_[1].begin(), 0);
	}
}

void UrbQueue::unplug()
{
	gone_ = true;
	for (auto &q : pending_)
		while (!q.empty())
			finish(q, q.begin(), -ENODEV);
}

} // namespace qv::sim
