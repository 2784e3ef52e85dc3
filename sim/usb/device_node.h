// The emulated device's node in the testbed's /dev: a FIFO whose readiness
// for writing tells a polling libusb whether an URB can be reaped.
#ifndef QV_SIM_DEVICE_NODE_H
#define QV_SIM_DEVICE_NODE_H

#include <string>

namespace qv::sim {

class DeviceNode
{
public:
	explicit DeviceNode(std::string path); // created not ready
	~DeviceNode();
	DeviceNode(const DeviceNode &) = delete;
	DeviceNode &operator=(const DeviceNode &) = delete;

	void set_ready(bool ready);

private:
	std::string path_;
	int fd_ = -1;
	bool full_ = false;
};

} // namespace qv::sim

#endif
