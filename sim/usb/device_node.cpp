// The node is a FIFO whose pipe is kept full while nothing can be reaped or
// moved and empty while something can: libusb polls the node for POLLOUT, so
// it sleeps in poll() until an URB is done instead of spinning on reaps.
#include "device_node.h"

#include "testbed.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sim {

DeviceNode::DeviceNode(std::string path) : path_(std::move(path))
{
	std::error_code ec;
	std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
	unlink(path_.c_str());
	if (mkfifo(path_.c_str(), 0666) != 0)
		die("cannot create the device node");
	fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd_ < 0)
		die("cannot open the device node");
	fcntl(fd_, F_SETPIPE_SZ, 4096);
	set_ready(false);
}

DeviceNode::~DeviceNode()
{
	close(fd_);
	unlink(path_.c_str());
}

void DeviceNode::set_ready(bool ready)
{
	char buf[4096];
	if (ready && full_) {
		while (::read(fd_, buf, sizeof buf) > 0) {
		}
		full_ = false;
	} else if (!ready && !full_) {
		memset(buf, 0, sizeof buf);
		while (::write(fd_, buf, sizeof buf) > 0) {
		}
		full_ = true;
	}
}

} // namespace qv::sim
