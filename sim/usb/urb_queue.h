// The emulated device's URBs: what the host submits, what the device side
// moves through them, and what the host reaps or discards. Each URB belongs to
// the connection (an open file of the node) that submitted it: only that one
// reaps or discards it, as usbfs keeps URBs per open file. Not thread-safe:
// the owner's lock guards every call.
#ifndef QV_SIM_URB_QUEUE_H
#define QV_SIM_URB_QUEUE_H

#include "usb_device.h"

#include <umockdev.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace qv::sim {

// The resolved memory of a pointer argument of an ioctl, or null. The caller
// owns a ref.
UMockdevIoctlData *resolve(UMockdevIoctlData *d, size_t offset, size_t len);

class UrbQueue
{
public:
	using Client = uintptr_t; // a connection to the device node, never reused (0: none)
	UrbQueue(std::map<uint8_t, uint16_t> packet_sizes, bool zlp_after_whole_packets);
	~UrbQueue();
	UrbQueue(const UrbQueue &) = delete;
	UrbQueue &operator=(const UrbQueue &) = delete;

	// Host side, on umockdev's worker thread only (URB structs and IN
	// buffers are the client's memory). Each returns an errno, 0 on success.
	// begin_ioctl comes first in every ioctl of client: the URB it reaped
	// last time has been written back by then, and bytes the device wrote
	// since reach the URBs before anything looks at them.
	void begin_ioctl(Client client);
	void move_in(); // IN URBs take what the device's transfers give them
	int submit(Client client, UMockdevIoctlData *arg);
	int discard(Client client, UMockdevIoctlData *arg);
	int reap(Client client, UMockdevIoctlData *arg);
	// The client's connection has closed: its URBs leave unreaped, and what
	// its IN URBs had taken is lost, as when a program's file is closed.
	void drop(Client client);
	// Something can be reaped, or moved by the next ioctl.
	bool reapable() const;

	// Device side. take_out copies up to len bytes from the oldest OUT URB,
	// which must be readable, and completes it once it has given them all.
	bool out_readable() const;
	size_t take_out(uint8_t *buf, size_t len);
	void queue_in(const uint8_t *buf, size_t len); // one transfer
	size_t queued_in() const { return inq_bytes_; }

	void fail_next(Dir dir, int count, int err);
	void freeze(Dir dir, size_t partial);
	void thaw(Dir dir);
	// Pending URBs end with -ENODEV; later submits and discards fail with
	// ENODEV, as do reaps once the completed URBs are gone.
	void unplug();

	size_t submitted(Dir dir) const { return submitted_[idx(dir)]; }
	bool has_pending(Dir dir) const { return !pending_[idx(dir)].empty(); }

private:
	struct Urb {
		Client client = 0;
		UMockdevIoctlData *urb = nullptr; // the client's usbdevfs_urb (our ref)
		UMockdevIoctlData *buf = nullptr; // its buffer, null when empty (our ref)
		bool in = false;
		size_t packet = 0; // wMaxPacketSize of its endpoint
		int len = 0;
		int moved = 0;
		int status = 0;
	};
	// One device-side write.
	struct Transfer {
		std::vector<uint8_t> bytes;
		size_t head = 0;  // bytes the host has taken
		bool zlp = false; // a zero-length packet follows whole packets
		size_t left() const { return bytes.size() - head; }
	};
	struct Fault {
		int fail_count = 0;
		int err = 0;
		bool frozen = false;
		size_t partial = 0;
	};
	using Urbs = std::deque<Urb>;

	static int idx(Dir d) { return d == Dir::in ? 0 : 1; }
	static void release(Urb &x);
	size_t packet_size(uint8_t endpoint) const;
	size_t limit(const Urb &x) const;
	bool in_movable() const;
	void copy_in(Urb &x, Transfer &t, size_t n);
	void drop_transfer();
	bool step_in(Urb &x, int *status);
	void take_frozen_in(Urb &x);
	void finish(Urbs &q, Urbs::iterator it, int status);

	std::map<uint8_t, uint16_t> packet_sizes_; // by endpoint address
	bool zlp_after_whole_packets_;
	bool gone_ = false;
	Urbs pending_[2];
	Urbs done_;
	// Each client's URB reaped last, kept until its next ioctl has begun.
	std::map<Client, UMockdevIoctlData *> reaped_;
	std::deque<Transfer> inq_;
	size_t inq_bytes_ = 0; // bytes of inq_ the host has not taken
	Fault fault_[2];
	size_t submitted_[2] = {};
};

} // namespace qv::sim

#endif
