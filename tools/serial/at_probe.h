// AT-command probe of a module on the serial line. Built into each uart-*
// tool for use from a debugger or a later tool; the tools' own loops do not
// call it.
#pragma once

// Opens and sets up the port like the tools do; returns the descriptor, or
// -1 (after closing it) when it cannot be set up.
int open_init_uart(const char *path);
// Sends length bytes of data, reports, then pauses 2 s.
void QVLN8130_write(int fd, const char *data, int length);
// Receives up to 999 bytes into buffer (at least 1000 bytes), reports, then
// pauses 1 s.
void QVLN8130_read(int fd, char *buffer);
// Sends "AT\r" and prints the reply.
void at_start(int fd);
