#include "tool_frame.h"

#include "tool_common.h"
#include "uart.h"

#include <cstdio>

const uart_variant *uart0_variant = &uart_variant_tools;

namespace {

const char usage_arguments[] = "/dev/ttyAMA2  ";

constexpr int recv_limit = 199;
char recv_buf[recv_limit + 1];

} // namespace

void receive_step(int fd, receive_printer print)
{
	int n = UART0_Recv(fd, recv_buf, recv_limit);
	if (n > 0) {
		recv_buf[n] = '\0';
		print(recv_buf, n);
	} else {
		report_failure("cannot receive data\n\n");
	}
	fflush(stdout);
}

void print_received(const char *buf, int n)
{
	printf("receive data is:\r\n %s\n", buf);
	printf("len = %d\n\n", n);
}

int main(int argc, char **argv)
{
	if (asks_for_help(argc, argv)) {
		print_help(argv[0], usage_arguments, tool_description);
		return 0;
	}
	if (argc != 2) {
		print_usage(argv[0], usage_arguments);
		return -1;
	}
	int fd = UART0_Open(-1, argv[1]);
	if (setup_port(fd, "Set Port Exactly!") != 0)
		return 1;
	for (;;)
		tool_pass(fd);
}
