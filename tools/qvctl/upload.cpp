// upload: a model or firmware file sent to the module, with its progress and
// the module's verdict.
#include "commands.h"
#include "connection.h"
#include "output.h"
#include "status_line.h"
#include "waiting.h"

#include "qv.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qvctl {
namespace {

// Upload progress: a bar on the status line of a terminal, otherwise one line
// per update.
struct Progress {
	bool terminal = false;
	std::string bar; // the bar drawn and not yet ended, "" for none
	Clock::time_point start;
	const char *kind = "";
	int64_t last = -1; // bytes at the previous update
	Waiting *waiting = nullptr;
};

std::string bar_of(const Progress &p, uint32_t sent, uint32_t total, double pct, double rate)
{
	constexpr int kWidth = 30;
	const int filled = int(pct * kWidth / 100);
	std::string bar(kWidth, '.');
	bar.replace(0, size_t(filled), size_t(filled), '#');
	return format("%s [%s] %u / %u bytes %5.1f%% %8.2f MB/s", p.kind, bar.c_str(), sent, total,
	              pct, rate);
}

void on_upload_progress(uint32_t sent, uint32_t total, void *param) noexcept
{
	auto *p = static_cast<Progress *>(param);
	if (int64_t(sent) == p->last)
		return; // a chunk that added nothing (the library may end with one)
	p->last = sent;
	p->waiting->moved();
	if (sent == 0)
		p->start = Clock::now();
	const double s = seconds_since(p->start);
	const double rate = s > 0 ? double(sent) / s / 1e6 : 0.0;
	const double pct = total ? 100.0 * double(sent) / double(total) : 100.0;
	if (!p->terminal) {
		status_line::print(format("%s: %u / %u bytes (%.1f%%), %.2f MB/s\n", p->kind, sent,
		                          total, pct, rate));
		return;
	}
	p->bar = bar_of(*p, sent, total, pct, rate);
	if (sent < total) {
		status_line::show(p->bar);
	} else {
		status_line::print(p->bar + "\n"); // the full bar stays
		p->bar.clear();
	}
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
	const auto start = Clock::now();
	int r;
	{
		// Each step of the progress ends a wait: the spinner shows only
		// when the module takes 2 s for one, such as its verdict.
		Waiting waiting(ctx.opt, "the module's answer to upload " + kind);
		Progress progress;
		progress.terminal = isatty(STDERR_FILENO);
		progress.kind = kind.c_str();
		progress.waiting = &waiting;
		// --progress asks for it explicitly, also with --quiet.
		if (ctx.opt.progress || live_feedback(ctx.opt))
			qv_register_upload_progress_cb(on_upload_progress, &progress);
		r = upload(path.c_str());
		qv_register_upload_progress_cb(nullptr, nullptr);
		if (!progress.bar.empty())
			status_line::print(progress.bar + "\n"); // where it stopped
	}
	const double elapsed = seconds_since(start);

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
