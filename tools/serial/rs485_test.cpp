// rs485-test: send or receive the test text on the RS-485 port
// /dev/ttyAMA1, after switching the transceiver's direction line through
// sysfs GPIO.
//
//   rs485-test send   drive the bus, send the text every 2 s
//   rs485-test rec    listen, print every message that arrives
#include "tool_common.h"
#include "uart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

const uart_variant *uart0_variant = &uart_variant_rs485;

namespace {

const char port_path[] = "/dev/ttyAMA1";

const char usage_arguments[] = "send/rec ";
const char help_description[] =
    "Sends or receives the test text on the RS-485 port /dev/ttyAMA1 (115200 baud\n"
    "8N1), after setting the transceiver's direction line GPIO5_2 (sysfs gpio42)\n"
    "to 1 for send or 0 for rec. Runs until stopped.\n"
    "\n"
    "  send        drive the bus and send the text \"hello port\" every 2 s\n"
    "  rec         listen and print every message that arrives\n";

// The transceiver's direction input: bank 5, line 2 (sysfs line 42).
constexpr int dir_bank = 5;
constexpr int dir_line = 2;

constexpr int recv_limit = 199;
char recv_buf[recv_limit + 1];

FILE *open_gpio_file(const char *path, const char *mode)
{
	FILE *f = fopen(path, mode);
	if (!f)
		printf("Cannot open %s.\n", path);
	return f;
}

// Closes a file after a write; sysfs reports a refused value only when
// stdio hands it over, at the close. Writing a line number that is already
// exported fails with EBUSY, which is fine for the export file.
int close_gpio_file(FILE *f, const char *path, bool wrote, bool busy_ok)
{
	bool closed = fclose(f) == 0 || (busy_ok && errno == EBUSY);
	if (wrote && closed)
		return 0;
	printf("Cannot write %s.\n", path);
	return -1;
}

int write_gpio_file(const char *path, const char *mode, const char *text, bool busy_ok)
{
	FILE *f = open_gpio_file(path, mode);
	if (!f)
		return -1;
	bool wrote = fputs(text, f) >= 0;
	return close_gpio_file(f, path, wrote, busy_ok);
}

void send_loop(int fd)
{
	for (;;) {
		send_step(fd);
		sleep(2);
	}
}

void receive_loop(int fd)
{
	for (;;) {
		int n = UART0_Recv(fd, recv_buf, recv_limit);
		if (n > 0) {
			printf("main len = %d \r\n", n);
			recv_buf[n] = '\0';
			printf("%s\r\n", recv_buf);
		} else {
			report_failure("cannot receive data\n\n");
		}
		fflush(stdout);
		sleep(1);
	}
}

} // namespace

// Makes GPIO line `line` of bank `bank` an output at level 1 (value non-zero)
// or 0, then releases its sysfs export. Returns 0, or -1 when a sysfs file
// could not be opened or written.
int gpio_test_out(int bank, int line, int value)
{
	const int gpio = bank * 8 + line;
	const char *level = value ? "1" : "0";
	char number[16];
	char path[64];
	snprintf(number, sizeof number, "%d", gpio);

	if (write_gpio_file("/sys/class/gpio/export", "w", number, true) != 0)
		return -1;

	snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
	if (write_gpio_file(path, "rb+", "out", false) != 0)
		return -1;

	snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
	FILE *f = open_gpio_file(path, "rb+");
	if (!f)
		return -1;
	bool wrote = fputs(level, f) >= 0;
	printf("%s: gpio%d_%d = %s\n", "gpio_test_out", bank, line, level);
	if (close_gpio_file(f, path, wrote, false) != 0)
		return -1;

	return write_gpio_file("/sys/class/gpio/unexport", "w", number, false);
}

int main(int argc, char **argv)
{
	if (asks_for_help(argc, argv)) {
		print_help(argv[0], usage_arguments, help_description);
		return 0;
	}
	if (argc != 2) {
		print_usage(argv[0], usage_arguments);
		return -1;
	}
	int fd = UART0_Open(-1, port_path);
	if (setup_port(fd, "Set Port Exactly!") != 0)
		return 1;

	const bool send = strcmp(argv[1], "send") == 0;
	if (!send && strcmp(argv[1], "rec") != 0)
		return 0;

	const int value = send ? 1 : 0;
	const bool ok = gpio_test_out(dir_bank, dir_line, value) == 0;
	printf("Set GPIO%d_%d %d %s !!!!\n", dir_bank, dir_line, value, ok ? "OK" : "failed");
	fflush(stdout);
	sleep(2);

	if (send)
		send_loop(fd);
	receive_loop(fd);
}
