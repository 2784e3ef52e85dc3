#include "link_rig.h"

#include <libusb.h>

#include <fstream>

#include <unistd.h>

namespace qv::test {

void LinkRig::TearDown()
{
	{
		StdoutCapture quiet;
		qv_uninit();
	}
	module_.reset(); // before the device whose transport it serves, which goes with this
}

void LinkRig::connect()
{
	StdoutCapture quiet;
	ASSERT_EQ(qv_init(), 0);
	ASSERT_TRUE(quiet.wait_for("spp read thread run...\n"));
}

int LinkRig::lost_code()
{
	return LIBUSB_ERROR_NO_DEVICE;
}

std::string write_temp_file(const std::string &name, const std::vector<uint8_t> &bytes)
{
	// Test cases run as parallel processes: the name carries the process.
	std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()),
	          static_cast<std::streamsize>(bytes.size()));
	return path;
}

std::vector<uint8_t> file_bytes(size_t n, uint8_t seed)
{
	std::vector<uint8_t> b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(i * 7 + seed + (i >> 9));
	return b;
}

} // namespace qv::test
