// blob-parms, mean-std, boxes: a file of 16-byte entries sent to the module.
// The file is checked before it is read: only a regular file that the
// library call can take in one request is read at all.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "waiting.h"

#include "qv.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvctl {
namespace {

struct EntrySender {
	const char *command;
	const char *function;
	int (*send)(int count, const void *entries);
};

constexpr EntrySender kSenders[] = {
	{ "blob-parms", "qv_set_blob_parms", qv_set_blob_parms },
	{ "mean-std", "qv_set_blob_mean_std", qv_set_blob_mean_std },
	{ "boxes", "qv_send_first_box_image", qv_send_first_box_image },
};

// The sender of one of the three commands (the last for any other name).
const EntrySender &sender_of(const std::string &command)
{
	for (const auto &s : kSenders)
		if (command == s.command)
			return s;
	return kSenders[std::size(kSenders) - 1];
}

// The entry calls take an int count, and the byte length of the entries
// must fit an int as well. The message adds no lower bound: the library
// sends it in packets of SPP_MAX_DATA bytes under a 32-bit length.
constexpr long long kMaxEntries = INT_MAX / QV_ENTRY_SIZE;
constexpr long long kMaxEntryBytes = kMaxEntries * QV_ENTRY_SIZE;

const char *file_kind(mode_t mode)
{
	if (S_ISDIR(mode))
		return "a directory";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISCHR(mode))
		return "a character device";
	if (S_ISBLK(mode))
		return "a block device";
	if (S_ISSOCK(mode))
		return "a socket";
	return "of another kind";
}

class Descriptor
{
public:
	explicit Descriptor(int fd) : fd_(fd) {}
	~Descriptor()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

// Why the file of st cannot be sent through sender, or empty when it can.
std::string entry_file_problem(const std::string &path, const struct stat &st,
                               const EntrySender &sender)
{
	if (!S_ISREG(st.st_mode))
		return path + " is not a regular file (it is " + file_kind(st.st_mode) + ")";
	const long long size = st.st_size;
	if (size > kMaxEntryBytes)
		return format(
		    "%s is %lld bytes, more than the %lld bytes (%lld entries) %s can take",
		    path.c_str(), size, kMaxEntryBytes, kMaxEntries, sender.function);
	if (size % QV_ENTRY_SIZE != 0)
		return format("%s has %lld bytes, not a multiple of %d (one entry is %d bytes)",
		              path.c_str(), size, QV_ENTRY_SIZE, QV_ENTRY_SIZE);
	return {};
}

// Reads all of fd into bytes, which has the size the file had when checked:
// false when a read fails or the file has changed its size since.
bool read_exactly(int fd, std::vector<uint8_t> &bytes, std::string &error)
{
	size_t got = 0;
	uint8_t beyond;
	for (;;) {
		const bool full = got == bytes.size();
		const ssize_t n =
		    full ? read(fd, &beyond, 1) : read(fd, bytes.data() + got, bytes.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			error = strerror(errno);
			return false;
		}
		if (n == 0 && full)
			return true;
		if (n == 0 || full) {
			error = "its size changed while it was read";
			return false;
		}
		got += size_t(n);
	}
}

} // namespace

int cmd_entries(Context &ctx)
{
	const std::string &path = ctx.opt.args[0];
	const EntrySender &sender = sender_of(ctx.command);
	// Without O_NONBLOCK, opening a FIFO would wait for a writer.
	Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	struct stat st;
	if (file.get() < 0 || fstat(file.get(), &st) != 0)
		return fail(ctx, "cannot read " + path + ": " + strerror(errno));
	if (std::string problem = entry_file_problem(path, st, sender); !problem.empty())
		return fail(ctx, problem);
	std::vector<uint8_t> bytes(size_t(st.st_size));
	if (std::string error; !read_exactly(file.get(), bytes, error))
		return fail(ctx, "cannot read " + path + ": " + error);
	const int count = int(bytes.size() / QV_ENTRY_SIZE);

	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	const int r =
	    answer_to(ctx.opt, ctx.command, [&] { return sender.send(count, bytes.data()); });
	if (r != 0)
		return fail(ctx, std::string(sender.function) + " failed", r);
	JsonObject j;
	j.add("file", path).add("entries", count);
	emit(ctx, j,
	     format("%s: %d entries (%zu bytes) sent\n", ctx.command.c_str(), count, bytes.size()));
	return 0;
}

} // namespace qvctl
