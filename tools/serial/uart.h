// Serial port module: opens a serial device, puts it into raw mode and moves
// bytes over it. It keeps no state of its own; the caller holds the port's
// file descriptor.
#pragma once

#include <termios.h>

// The two points in which the programs' use of the port differs: which input
// and output translations step 8 of UART0_Set switches off besides OPOST, and
// the text UART0_Recv prints when nothing arrives within its time-out.
struct uart_variant {
	tcflag_t iflag_clear;
	tcflag_t oflag_clear;
	const char *timeout_text;
};

// The six uart-* tools: no CR translation and no XON/XOFF on input.
extern const uart_variant uart_variant_tools;
// rs485-test: no CR translation on output; input flags stay as they were.
extern const uart_variant uart_variant_rs485;

// Chosen by each program (one definition in its own sources).
extern const uart_variant *uart0_variant;

int UART0_Open(int fd, const char *port);
void UART0_Close(int fd);
int UART0_Set(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity);
int UART0_Init(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity);
int UART0_Recv(int fd, char *rcv_buf, int data_len);
int UART0_Send(int fd, const char *send_buf, int data_len);
