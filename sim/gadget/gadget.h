// The module stand-in's USB device on a real kernel USB stack: one configfs
// gadget 040e:f63b with one FunctionFS function (interface of class 0xFF,
// bulk IN on ep1, bulk OUT on ep2), bound to the first UDC.
//
// Needs root, configfs mounted on /sys/kernel/config and the modules
// libcomposite and usb_f_fs loaded, with a UDC (dummy_hcd's dummy_udc.0 in a
// VM) in /sys/class/udc.
#pragma once

#include "qv.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qv::sim {

struct GadgetConfig {
	uint16_t vendor = 0x040e;
	uint16_t product = 0xf63b;
	std::string name = "qv"; // the configfs gadget and FunctionFS instance name
};

class Gadget
{
public:
	// Makes and binds the gadget; throws std::runtime_error naming the
	// failing step, after removing whatever it had made.
	explicit Gadget(GadgetConfig config = {});
	// Unbinds and removes everything it made. Destroy whatever serves io()
	// first.
	~Gadget();
	Gadget(const Gadget &) = delete;
	Gadget &operator=(const Gadget &) = delete;

	// Device-side transport with the contract of qv_spp_io_fn: bytes moved,
	// 0 when timeout_ms (0: no limit) passed first, a negative errno
	// (-ESHUTDOWN) while the link is down. Each write is one USB transfer on
	// bulk IN, with no zero-length packet after it; a write of 0 bytes
	// sends a zero-length packet. A write returns once the kernel holds its
	// bytes; the next write first waits for that transfer to finish.
	qv_spp_io io();

	void unplug();                  // unbind from the UDC: the host sees the device leave
	void replug();                  // bind again: the host enumerates it again
	bool wait_host(int timeout_ms); // true once the host has configured the device

	struct Parts;

private:
	std::unique_ptr<Parts> p_;
};

} // namespace qv::sim
