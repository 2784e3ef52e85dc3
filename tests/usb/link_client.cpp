// A program that uses the USB link as an application would, for runs under
// qv-sim: "echo" sends 16 bytes and expects them back, "ping" connects
// through the device API and pings the module, "cycles N" does that N times,
// "idle-pings N" pings N times on one connection, each ping about one read
// time-out after the last answer, so that answers arrive as the reader's
// read on the idle link times out. Exits 0 on success.
#include "qv.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

// The pauses sweep a window of 30 ms around the read time-out, so that the
// answers land on every side of the moment the reader's read ends.
int idle_pings(long count)
{
	if (qv_init() != 0)
		return 1;
	int failed = 0;
	for (long i = 0; i < count; i++) {
		const auto pause = std::chrono::milliseconds(SPP_READ_TIMEOUT_MS - 15 + i % 30);
		std::this_thread::sleep_for(pause);
		if (qv_ping() != 0)
			failed++;
	}
	printf("idle pings: %ld, failed: %d\n", count, failed);
	return (qv_uninit() == 0 && failed == 0) ? 0 : 1;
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
	if (argc == 3 && strcmp(argv[1], "idle-pings") == 0)
		return idle_pings(strtol(argv[2], nullptr, 10));
	fprintf(stderr, "usage: %s echo|ping|cycles N|idle-pings N\n", argv[0]);
	return 2;
}
