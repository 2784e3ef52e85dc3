#include "uart.h"

#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

const uart_variant uart_variant_tools = { ICRNL | IXON, 0, "Sorry,I am wrong in UART0_Recv!" };
const uart_variant uart_variant_rs485 = { 0, OCRNL, "Sorry,I am wrong in UART1_Recv!" };

namespace {

struct speed_row {
	int baud;
	speed_t code;
};

constexpr speed_row speed_table[] = {
	{ 115200, B115200 }, { 19200, B19200 }, { 9600, B9600 }, { 4800, B4800 },
	{ 2400, B2400 },     { 1200, B1200 },   { 300, B300 },
};

constexpr int recv_timeout_s = 10;

} // namespace

int UART0_Open(int /*fd: unused, a new descriptor is returned*/, const char *port)
{
	int port_fd = open(port, O_RDWR | O_NOCTTY | O_NDELAY);
	if (port_fd == -1) {
		perror("Can't Open Serial Port");
		return -1;
	}
	// Clear O_NDELAY (and every other status flag): later reads and writes block.
	if (fcntl(port_fd, F_SETFL, 0) < 0) {
		printf("fcntl failed!\n");
		close(port_fd);
		return -1;
	}
	printf("fcntl=%d\n", fcntl(port_fd, F_SETFL, 0));
	if (!isatty(port_fd)) {
		printf("%s is not a terminal device\n", port);
		close(port_fd);
		return -1;
	}
	printf("isatty success!\n");
	printf("fd->open=%d\n", port_fd);
	return port_fd;
}

void UART0_Close(int fd)
{
	close(fd);
}

int UART0_Set(int fd, int speed, int flow_ctrl, int databits, int stopbits, int parity)
{
	termios options;
	if (tcgetattr(fd, &options) != 0) {
		perror("SetupSerial 1");
		return -1;
	}

	// A speed missing from the table leaves the port's speed alone.
	for (const speed_row &row : speed_table) {
		if (row.baud == speed) {
			cfsetispeed(&options, row.code);
			cfsetospeed(&options, row.code);
			break;
		}
	}

	options.c_cflag |= CLOCAL | CREAD;

	switch (flow_ctrl) {
	case 0:
		options.c_cflag &= ~CRTSCTS;
		break;
	case 1:
		options.c_cflag |= CRTSCTS;
		break;
	case 2:
		options.c_iflag |= IXON | IXOFF | IXANY;
		break;
	default:
		break; // unknown modes change nothing
	}

	options.c_cflag &= ~CSIZE;
	switch (databits) {
	case 5:
		options.c_cflag |= CS5;
		break;
	case 6:
		options.c_cflag |= CS6;
		break;
	case 7:
		options.c_cflag |= CS7;
		break;
	case 8:
		options.c_cflag |= CS8;
		break;
	default:
		fprintf(stderr, "Unsupported data size\n");
		return -1;
	}

	switch (parity) {
	case 'n':
	case 'N':
		options.c_cflag &= ~PARENB;
		options.c_iflag &= ~INPCK;
		break;
	case 'o':
	case 'O':
		options.c_cflag |= PARODD | PARENB;
		options.c_iflag |= INPCK;
		break;
	case 'e':
	case 'E':
		options.c_cflag |= PARENB;
		options.c_cflag &= ~PARODD;
		options.c_iflag |= INPCK;
		break;
	case 's':
	case 'S':
		// Space parity: no parity bit; the stop bits are set just below.
		options.c_cflag &= ~PARENB;
		options.c_cflag &= ~CSTOPB;
		break;
	default:
		fprintf(stderr, "Unsupported parity\n");
		return -1;
	}

	switch (stopbits) {
	case 1:
		options.c_cflag &= ~CSTOPB;
		break;
	case 2:
		options.c_cflag |= CSTOPB;
		break;
	default:
		fprintf(stderr, "Unsupported stop bits\n");
		return -1;
	}

	// Raw mode: no translation, no line editing, no echo, no signals.
	options.c_iflag &= ~uart0_variant->iflag_clear;
	options.c_oflag &= ~uart0_variant->oflag_clear;
	options.c_oflag &= ~OPOST;
	options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);

	// A read returns once a byte has come and the line then stays quiet for
	// a tenth of a second (or the buffer is full).
	options.c_cc[VTIME] = 1;
	options.c_cc[VMIN] = 1;

	tcflush(fd, TCIFLUSH);
	if (tcsetattr(fd, TCSANOW, &options) != 0) {
		perror("com set error!\n");
		return -1;
	}
	return 0;
}

int UART0_Init(int fd, int /*speed*/, int /*flow_ctrl*/, int /*databits*/, int /*stopbits*/,
               int /*parity*/)
{
	// Every port of the board runs at 115200 8N1 without flow control.
	return UART0_Set(fd, 115200, 0, 8, 1, 'N') == -1 ? -1 : 0;
}

int UART0_Recv(int fd, char *rcv_buf, int data_len)
{
	if (fd < 0 || fd >= FD_SETSIZE) { // select cannot watch it
		errno = EBADF;
		return -1;
	}
	fd_set fs_read;
	FD_ZERO(&fs_read);
	FD_SET(fd, &fs_read);
	timeval time = { recv_timeout_s, 0 };

	if (select(fd + 1, &fs_read, nullptr, nullptr, &time) == 0) {
		printf("%s", uart0_variant->timeout_text);
		fflush(stdout);
		return -1;
	}
	// Also after a select error: the read reports what is wrong.
	return static_cast<int>(read(fd, rcv_buf, data_len));
}

int UART0_Send(int fd, const char *send_buf, int data_len)
{
	ssize_t len = write(fd, send_buf, data_len);
	if (len == data_len) {
		printf("send data is %.*s\n", data_len, send_buf);
		return static_cast<int>(len);
	}
	tcflush(fd, TCOFLUSH);
	return -1;
}
