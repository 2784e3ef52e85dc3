#include "tool_common.h"

#include "uart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <unistd.h>

namespace {

constexpr int setup_attempts = 3;

// Zero-filled past the text so that it always reads as a terminated string.
const char test_payload[20] = "hello port";

// When the last failure report was printed, on the monotonic clock.
std::optional<timespec> last_report;

// Sleeps until a second after the last report; at once when that has passed.
// The deadline is absolute, so a signal that interrupts the sleep does not
// stretch the wait.
void wait_for_report_slot()
{
	if (!last_report)
		return;
	timespec next = *last_report;
	++next.tv_sec;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
	}
}

} // namespace

int setup_port(int fd, const char *done_line)
{
	for (int attempt = 1;; ++attempt) {
		int err = UART0_Init(fd, 115200, 0, 8, 1, 'N');
		printf("%s\n", done_line);
		fflush(stdout);
		if (err != -1 && fd != -1)
			return 0;
		// Retrying cannot help a port that was never opened.
		if (fd == -1 || attempt == setup_attempts)
			return -1;
		sleep(1);
	}
}

void send_step(int fd)
{
	// The tools print the index of the send within its batch; every batch
	// holds one send, so it is always 0.
	const int send_index = 0;
	int len = UART0_Send(fd, test_payload, test_text_len);
	if (len > 0)
		printf(" %d time send %d data successful\n", send_index, len);
	else
		report_failure("send data failed!\n");
	fflush(stdout);
}

void report_failure(const char *text)
{
	wait_for_report_slot();
	fputs(text, stdout);
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	last_report = now;
}

void print_usage(const char *program, const char *arguments)
{
	printf("Usage: %s %s\n", program, arguments);
}

bool asks_for_help(int argc, char **argv)
{
	return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

void print_help(const char *program, const char *arguments, const char *description)
{
	print_usage(program, arguments);
	printf("%s  -h, --help  show this help and exit\n", description);
}
