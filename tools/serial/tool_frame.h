// The frame shared by the six uart-* tools: argument check, opening and
// set-up of the port named on the command line, then an endless loop of
// passes. Each tool supplies its pass and the description its --help prints.
#pragma once

// What the tool does with the port named on its command line, in whole
// lines, for --help.
extern const char tool_description[];

// One pass of the tool's loop; runs until the process is stopped.
void tool_pass(int fd);

// Prints a received text of n bytes (terminated at buf[n]).
using receive_printer = void (*)(const char *buf, int n);

// Receives up to 199 bytes into the frame's buffer and prints them with
// print, or reports that nothing came. Flushes stdout.
void receive_step(int fd, receive_printer print);

// "receive data is" with the text, then the length line.
void print_received(const char *buf, int n);
