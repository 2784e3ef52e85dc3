// blob-parms, mean-std, boxes: a file of 16-byte entries sent to the module.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "waiting.h"

#include "qv.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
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

} // namespace

int cmd_entries(Context &ctx)
{
	const auto &a = ctx.opt.args;
	const std::string &path = a[0];
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return fail(ctx, "cannot read " + path + ": " + strerror(errno));
	std::vector<uint8_t> bytes;
	uint8_t buf[65536];
	size_t n;
	bool too_big = false;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && !too_big) {
		bytes.insert(bytes.end(), buf, buf + n);
		too_big = bytes.size() > size_t(INT_MAX / QV_ENTRY_SIZE) * QV_ENTRY_SIZE;
	}
	const bool read_error = ferror(f);
	fclose(f);
	if (read_error)
		return fail(ctx, "cannot read " + path);
	if (too_big)
		return fail(ctx, path + " is too large");
	if (bytes.size() % QV_ENTRY_SIZE != 0)
		return fail(ctx,
		            format("%s has %zu bytes, not a multiple of %d (one entry is %d bytes)",
		                   path.c_str(), bytes.size(), QV_ENTRY_SIZE, QV_ENTRY_SIZE));
	const int count = int(bytes.size() / QV_ENTRY_SIZE);

	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	const EntrySender &sender = sender_of(ctx.command);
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
