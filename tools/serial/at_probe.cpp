/*
 * Sends a short command over a serial port and prints the reply, with blocking calls that pause
 * after each step.
 */
#include "at_probe.h"

#include "tool_common.h"
#include "uart.h"

#include <cstdio>
#include <unistd.h>

int open_init_uart(const char *path)
{
	int fd = UART0_Open(-1, path);
	if (setup_port(fd, "Set Port in open_init_uart Exactly!") != 0) {
		// A failed open also gets here, with fd -1 and nothing to close.
		if (fd != -1)
			UART0_Close(fd);
		return -1;
	}
	return fd;
}

void QVLN8130_write(int fd, const char *data, int length)
{
	int len = UART0_Send(fd, data, length);
	if (len > 0)
		printf(" send %d data successful\n", len);
	else
		printf("send data failed!\n");
	fflush(stdout);
	sleep(2);
}

void QVLN8130_read(int fd, char *buffer)
{
	int n = UART0_Recv(fd, buffer, 999);
	if (n > 0) {
		// A full 999-byte read puts the terminator in buffer[999].
		buffer[n] = '\0';
		printf("receive data is :\n %s,len = %d \n", buffer, n);
	} else {
		printf("cannot receive data\n");
	}
	fflush(stdout);
	sleep(1);
}

void at_start(int fd)
{
	char reply[1000];
	QVLN8130_write(fd, "AT\r", 3);
	QVLN8130_read(fd, reply);
}
