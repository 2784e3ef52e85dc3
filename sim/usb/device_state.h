// The state behind a UsbDevice, shared with umockdev's ioctl handler.
#ifndef QV_SIM_DEVICE_STATE_H
#define QV_SIM_DEVICE_STATE_H

#include "device_node.h"
#include "testbed.h"
#include "urb_queue.h"
#include "usb_device.h"

#include <umockdev.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace qv::sim {

struct UsbDevice::State {
	State(DeviceConfig config, const Testbed &t);

	DeviceConfig cfg;
	UMockdevTestbed *tb;
	SysfsDevice sysfs;
	DeviceNode node;
	UMockdevIoctlBase *handler = nullptr;
	gulong handler_id = 0;
	gulong connect_id = 0;

	// Guard everything below; cv wakes the device side's waits.
	mutable std::mutex m;
	mutable std::condition_variable cv;
	UrbQueue urbs;
	bool unplugged = false;
	bool removed = false;
	std::set<unsigned> detached;
	// Claimed interfaces and the connection that holds each. Every open() of
	// the node is a connection of its own, from whichever process; as usbfs
	// does, an interface is held by one of them at a time.
	std::map<unsigned, UrbQueue::Client> claimed;
	UrbQueue::Client last_client = 0;
	size_t ioctls = 0;
	// A connection that held the interface has ended, perhaps part-way
	// through a packet it was sending: the device side's next read fails
	// once, so that the module drops what it gathered of that packet
	// instead of reading the next program's bytes as its rest.
	bool host_left = false;

	bool bound(unsigned ifno) const
	{
		return !cfg.kernel_driver.empty() && !detached.count(ifno);
	}
	// Another connection holds a claim and this one none: usbfs refuses its
	// URBs, as the interface of their endpoint is another program's.
	bool held_by_another(UrbQueue::Client client) const
	{
		bool mine = false, theirs = false;
		for (const auto &[ifno, holder] : claimed)
			(holder == client ? mine : theirs) = true;
		return theirs && !mine;
	}
	// After a change, with m held: the node shows whether something can be
	// reaped, and the device side's waits look again.
	void changed()
	{
		node.set_ready(urbs.reapable());
		cv.notify_all();
	}

	// The usbfs ioctls of the node (usbfs_ioctl.cpp). The handler keeps
	// self alive until detach_handler.
	void attach_handler(std::shared_ptr<State> self);
	void detach_handler();
	int handle(UMockdevIoctlClient *client); // the ioctl's errno, 0: success
	// A connection has closed: what it held is released, its URBs dropped.
	void disconnected(UrbQueue::Client client);
};

} // namespace qv::sim

#endif
