// A program that uses the USB link as an application would, for runs under
// qv-sim: "echo" sends 16 bytes and expects them back, "ping" connects
// through the device API and pings the module, "cycles N" does that N times.
// Exits 0 on success.
#include "qv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int echo()
{
	if (qv_usb_init() != 0)
		return 1;
	uint8_t out[16], in[16] = {};
	for (int i = 0; i < 16; i++)
		out[i] = static_cast<uint8_t>(0xA0 + i);
	int got = 0;
	if (qv_usb_write(nullptr, out, 16, 200) == 16)
		while (got < 16) {
			int r = qv_usb_read(nullptr, in + got, 16 - got, 200);
			if (r <= 0)
				break;
			got += r;
		}
	const bool same = got == 16 && memcmp(in, out, 16) == 0;
	return (qv_usb_uninit() == 0 && same) ? 0 : 1;
}

int ping()
{
	if (qv_init() != 0)
		return 1;
	const int r = qv_ping();
	return (qv_uninit() == 0 && r == 0) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "echo") == 0)
		return echo();
	if (argc == 2 && strcmp(argv[1], "ping") == 0)
		return ping();
	if (argc == 3 && strcmp(argv[1], "cycles") == 0) {
		for (long n = strtol(argv[2], nullptr, 10); n > 0; n--)
			if (ping() != 0)
				return 1;
		return 0;
	}
	fprintf(stderr, "usage: %s echo|ping|cycles N\n", argv[0]);
	return 2;
}
