// upload: a model or firmware file sent to the module, with its progress and
// the module's verdict.
#include "commands.h"
#include "connection.h"
#include "output.h"

#include "qv.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qvctl {
namespace {

// Upload progress: a bar on a terminal, otherwise one line per update.
struct Progress {
	bool terminal = false;
	bool open_line = false; // a bar is drawn and not yet ended
	Clock::time_point start;
	const char *kind = "";
	int64_t last = -1; // bytes at the previous update
};

void on_upload_progress(uint32_t sent, uint32_t total, void *param) noexcept
{
	auto *p = static_cast<Progress *>(param);
	if (int64_t(sent) == p->last)
		return; // a chunk that added nothing (the library may end with one)
	p->last = sent;
	if (sent == 0)
		p->start = Clock::now();
	const double s = seconds_since(p->start);
	const double rate = s > 0 ? double(sent) / s / 1e6 : 0.0;
	const double pct = total ? 100.0 * double(sent) / double(total) : 100.0;
	if (p->terminal) {
		constexpr int kWidth = 30;
		const int filled = int(pct * kWidth / 100);
		char bar[kWidth + 1];
		for (int i = 0; i < kWidth; i++)
			bar[i] = i < filled ? '#' : '.';
		bar[kWidth] = 0;
		fprintf(stderr, "\r%s [%s] %u / %u bytes %5.1f%% %8.2f MB/s", p->kind, bar, sent,
		        total, pct, rate);
		p->open_line = sent < total;
		if (sent >= total)
			fputc('\n', stderr);
	} else {
		fprintf(stderr, "%s: %u / %u bytes (%.1f%%), %.2f MB/s\n", p->kind, sent, total,
		        pct, rate);
	}
	fflush(stderr);
}
} // namespace

int cmd_upload(Context &ctx)
{
	const auto &a = ctx.opt.args;
	const std::string &kind = a[0], &path = a[1];
	int (*upload)(const char *) = kind == "model"      ? qv_update_model
	                              : kind == "model2"   ? qv_update_model_2
	                              : kind == "firmware" ? qv_update_firmware
	                                                   : nullptr;
	if (!upload)
		return usage_error(ctx,
		                   "unknown upload kind " + kind + " (model, model2 or firmware)");
	ctx.command = "upload " + kind;
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return fail(ctx, "cannot read " + path + ": " + strerror(errno));
	if (!S_ISREG(st.st_mode))
		return fail(ctx, path + " is not a regular file");
	// The module decides whether an empty file is an image it takes.
	if (st.st_size == 0)
		fprintf(stderr, "qvctl: warning: %s is empty\n", path.c_str());

	Connection conn(ctx.opt);
	if (!conn.ok())
		return no_connection(ctx, conn);
	Progress progress;
	progress.terminal = isatty(STDERR_FILENO);
	progress.kind = kind.c_str();
	// --progress asks for it explicitly, also with --quiet.
	const bool show = ctx.opt.progress || (progress.terminal && !ctx.opt.quiet);
	if (show)
		qv_register_upload_progress_cb(on_upload_progress, &progress);
	const auto start = Clock::now();
	const int r = upload(path.c_str());
	const double elapsed = seconds_since(start);
	qv_register_upload_progress_cb(nullptr, nullptr);
	if (progress.open_line)
		fputc('\n', stderr);

	const uint64_t bytes = uint64_t(st.st_size);
	JsonObject d;
	d.add("file", path).add("bytes", bytes);
	if (r > 0) {
		d.add("verdict", r);
		return fail(ctx, "the module refused the upload", r, kExitFailure, d);
	}
	if (r < 0)
		return fail(ctx,
		            qv_last_error() == QV_E_TIMEOUT
		                ? "the module did not answer in time"
		                : "upload failed on the host or the link",
		            r, kExitFailure, d);
	d.add("seconds", elapsed).add("verdict", 0);
	emit(ctx, d,
	     format("upload %s: %s, %llu bytes in %.2f s; module verdict 0 (accepted)\n",
	            kind.c_str(), path.c_str(), static_cast<unsigned long long>(bytes), elapsed));
	return 0;
}

} // namespace qvctl
