/*
 * Answers the web preview's HTTP requests by turning each into calls on the shared RouteContext
 * and a JSON, PNG, HTML or streamed reply. A POST first passes check_request, which can answer it
 * before its handler runs; the handler then checks its parameters, calls the module and maps the
 * module's result to an HTTP status. The two streaming handlers return at once and leave behind a
 * callback that produces one part or event per call until the client is gone. Handlers share the
 * module and the hub by reference, so the context must outlive the server, and install_routes must
 * run before the server starts listening.
 */
#include "routes.h"

#include "access.h"
#include "page.h"
#include "records.h"

#include "image.h"
#include "json.h"

#include <httplib.h>
#include <png.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qvctl::serve {
namespace {

using namespace std::chrono_literals;
using httplib::DataSink;
using httplib::Request;
using httplib::Response;

constexpr const char *kTokenHeader = "X-QV-Token";
constexpr auto kEventInterval = 500ms;
// Named in the stream's Content-Type and written before each picture; the two must match, or the
// browser cannot tell where one picture ends.
constexpr const char *kBoundary = "qvframe";

void reply_json(Response &res, int status, const JsonObject &body)
{
	res.status = status;
	res.set_content(body.text() + "\n", "application/json");
}

void reply_error(Response &res, int status, const std::string &message)
{
	JsonObject body;
	body.add("ok", false).add("error", message);
	reply_json(res, status, body);
}

// A module result as the page shows it.
JsonObject result_json(int result)
{
	JsonObject j;
	// Zero is the one result that counts as success; both negative and positive results give ok
	// false, and the callers choose the HTTP status.
	j.add("ok", result == 0).add("result", result).add("meaning", qv_strerror(result));
	return j;
}

bool is_upload(const std::string &path)
{
	// Searching backwards from position 0 can only match at the start, so this is a prefix test:
	// "/upload/model" matches, "/x/upload/model" does not.
	return path.rfind("/upload/", 0) == 0;
}

// Refuses state changes from other origins or without the token, and bodies
// above the limits, before anything is read or done.
httplib::Server::HandlerResponse check_request(const RouteContext &ctx, const Request &req,
                                               Response &res)
{
	using R = httplib::Server::HandlerResponse;
	// Other methods pass unchecked, so a handler that changes the module must be registered as a
	// POST.
	if (req.method != "POST")
		return R::Unhandled;
	if (cross_origin(req.get_header_value("Origin"), req.get_header_value("Host"))) {
		reply_error(res, 403, "requests from another origin may not change the module");
		return R::Handled;
	}
	if (!same_token(req.get_header_value(kTokenHeader), ctx.token)) {
		reply_error(res, 401, std::string("missing or wrong ") + kTokenHeader + " header");
		return R::Handled;
	}
	// A chunked request states no length in advance. Uploads may come that way, since post_upload
	// counts the bytes as they arrive; commands may not.
	const std::string length_text = req.get_header_value("Content-Length");
	const bool chunked = req.get_header_value("Transfer-Encoding") == "chunked";
	const uint64_t limit = is_upload(req.path) ? kUploadMax : kCommandBodyMax;
	if (!length_text.empty()) {
		char *end;
		errno = 0;
		const unsigned long long length = strtoull(length_text.c_str(), &end, 10);
		// Overflow sets errno, "12a" leaves end on the 'a', and text without digits leaves end at
		// the start. Each gives 400, so post_upload can later parse the same header without an
		// exception.
		if (errno || *end || end == length_text.c_str()) {
			reply_error(res, 400, "malformed Content-Length");
			return R::Handled;
		}
		// The limit itself is allowed: a command body of 4096 bytes passes and one of 4097 gets
		// 413.
		if (length > limit) {
			reply_error(res, 413,
			            "the body is larger than " + std::to_string(limit) + " bytes");
			return R::Handled;
		}
	} else if (chunked && !is_upload(req.path)) {
		reply_error(res, 411, "commands take no chunked body");
		return R::Handled;
	}
	// Unhandled lets httplib go on to the route; Handled above sends the refusal as the whole
	// answer.
	return R::Unhandled;
}

// A whole number in [lo, hi] from a query parameter; false when absent.
bool int_param(const Request &req, const char *name, long lo, long hi, int32_t &value,
               std::string &error)
{
	// The return value tells only whether the parameter was given. A bad value also returns true,
	// with error set and value left as it was, so callers must look at error before using value.
	if (!req.has_param(name))
		return false;
	const std::string text = req.get_param_value(name);
	char *end;
	errno = 0;
	const long v = strtol(text.c_str(), &end, 10);
	if (errno || end == text.c_str() || *end || v < lo || v > hi)
		error = std::string(name) + " must be a whole number from " + std::to_string(lo) +
		        " to " + std::to_string(hi) + ", not '" + text + "'";
	else
		value = int32_t(v);
	return true;
}

JsonObject status_json(const RouteContext &ctx)
{
	// The facts and the upload state are copies, while the totals are live atomics loaded one by
	// one. Counters in one reply can therefore come from slightly different moments.
	const ModuleFacts f = ctx.module.facts();
	const StreamTotals &t = ctx.module.totals();
	const UploadState u = ctx.module.upload_state();
	JsonObject j;
	j.add("connected", f.connected)
	    .add("camera", f.camera_on)
	    .add("video", f.video_on)
	    .add("connections", f.connections);
	// A fact whose query did not succeed is sent as null instead of an old or zero value, so the
	// page can tell unknown from 0. The same holds for config and selftest.
	if (f.version_result == 0)
		j.add("version", int(f.version));
	else
		j.raw("version", "null");
	if (f.config_result == 0)
		j.add("config", config_json(f.config));
	else
		j.raw("config", "null");
	if (f.selftest_result == 0)
		j.add("selftest", selftest_json(f.selftest));
	else
		j.raw("selftest", "null");
	JsonObject frame;
	frame.add("count", t.frames.load())
	    .add("bytes", t.frame_bytes.load())
	    .add("width", t.width.load())
	    .add("height", t.height.load());
	j.add("frames", frame);
	JsonObject mjpeg;
	mjpeg.add("viewers", ctx.hub.viewers())
	    .add("encoded", ctx.hub.encoded())
	    .add("failed", ctx.hub.encode_failures());
	j.add("mjpeg", mjpeg);
	JsonObject markers;
	markers.add("count", t.markers.load()).add("last", t.last_marker.load());
	j.add("markers", markers);
	// The array is joined as text from finished objects, with a comma before every one but the
	// first. Index 0 is reported as device 1.
	std::string boxes = "[";
	for (int i = 0; i < 2; i++) {
		JsonObject b;
		b.add("device", i + 1)
		    .add("payloads", t.box_payloads[i].load())
		    .add("bytes", t.box_bytes[i].load())
		    .add("last_size", t.box_last_size[i].load());
		if (i)
			boxes += ',';
		boxes += b.text();
	}
	j.raw("boxes", boxes + "]");
	JsonObject up;
	up.add("kind", u.kind)
	    .add("running", u.running)
	    .add("sent", u.sent)
	    .add("total", u.total)
	    .add("result", u.result);
	j.add("upload", up);
	return j;
}

void get_page(const Request &, Response &res)
{
	// With 'none' as the default, the page may load only what is listed here. 'self' covers the
	// picture stream, the events and the commands; script and style must be inline, so moving them
	// to files of their own needs a change here.
	res.set_header("Content-Security-Policy",
	               "default-src 'none'; img-src 'self' data:; connect-src 'self'; "
	               "script-src 'unsafe-inline'; style-src 'unsafe-inline'");
	res.set_header("X-Content-Type-Options", "nosniff");
	res.set_content(std::string(kPage), "text/html; charset=utf-8");
}

void get_stream(RouteContext &ctx, Response &res)
{
	// The Viewer must last as long as the stream, not just this call. httplib keeps the callback
	// in a std::function, which may copy it, so a shared_ptr holds one Viewer for all copies and
	// drops it when the stream ends.
	auto viewer = std::make_shared<JpegHub::Viewer>(ctx.hub);
	res.set_header("Cache-Control", "no-store");
	uint64_t last = 0;
	res.set_chunked_content_provider(
	    std::string("multipart/x-mixed-replace; boundary=") + kBoundary,
	    [&hub = ctx.hub, viewer, last](size_t, DataSink &sink) mutable {
		    // Waiting for a picture newer than last avoids sending the same one twice. The short
		    // timeout brings control back when no pictures come, so that a closed connection is
		    // still noticed.
		    const auto jpeg = hub.next_after(last, 250ms);
		    if (!jpeg)
			    return sink.is_writable();
		    // Remembers the number of the picture sent, not a count, so a slow client continues
		    // with a newer picture and need not catch up on every one in between.
		    last = jpeg->seq;
		    const std::string head = std::string("--") + kBoundary +
		                             "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
		                             std::to_string(jpeg->bytes.size()) + "\r\n\r\n";
		    // The first failed write skips the rest and returns false, which ends the stream.
		    return sink.write(head.data(), head.size()) &&
		           sink.write(jpeg->bytes.data(), jpeg->bytes.size()) &&
		           sink.write("\r\n", 2);
	    });
}

void get_events(RouteContext &ctx, Response &res)
{
	res.set_header("Cache-Control", "no-store");
	// Rates over the interval since this stream's previous event.
	struct Previous {
		// Kept inside the callback, so each open stream measures its own intervals and several
		// pages do not disturb each other.
		std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
		uint64_t frames = 0, bytes = 0, box_payloads[2]{}, box_bytes[2]{};
		bool first = true;
	};
	res.set_chunked_content_provider(
	    "text/event-stream", [&ctx, p = Previous{}](size_t, DataSink &sink) mutable {
		    // The first event goes out at once so that the page fills without delay; later ones
		    // wait first, which sets the pace of the stream.
		    if (!p.first)
			    std::this_thread::sleep_for(kEventInterval);
		    const auto now = std::chrono::steady_clock::now();
		    const double dt = std::chrono::duration<double>(now - p.at).count();
		    const StreamTotals &t = ctx.module.totals();
		    const uint64_t frames = t.frames.load(), bytes = t.frame_bytes.load();
		    JsonObject s = status_json(ctx);
		    JsonObject rates;
		    const auto rate = [&](uint64_t now_value, uint64_t before) {
			    // The first event has no earlier counts to compare with and reports 0, as does an
			    // interval of no length, which would divide by zero. Otherwise 15 new frames in
			    // 0.5 s give 30 per second.
			    return p.first || dt <= 0 ? 0.0 : double(now_value - before) / dt;
		    };
		    rates.add("fps", rate(frames, p.frames))
		        .add("mb_per_s", rate(bytes, p.bytes) / 1e6)
		        .add("box1_per_s", rate(t.box_payloads[0].load(), p.box_payloads[0]))
		        .add("box1_bytes_per_s", rate(t.box_bytes[0].load(), p.box_bytes[0]))
		        .add("box2_per_s", rate(t.box_payloads[1].load(), p.box_payloads[1]))
		        .add("box2_bytes_per_s", rate(t.box_bytes[1].load(), p.box_bytes[1]));
		    s.add("rates", rates);
		    p.at = now;
		    p.frames = frames;
		    p.bytes = bytes;
		    for (int i = 0; i < 2; i++) {
			    p.box_payloads[i] = t.box_payloads[i].load();
			    p.box_bytes[i] = t.box_bytes[i].load();
		    }
		    p.first = false;
		    // An empty line ends a server-sent event; without it the browser would keep waiting
		    // for more of the same one.
		    const std::string event = "data: " + s.text() + "\n\n";
		    return sink.write(event.data(), event.size());
	    });
}

// png_image_write_to_memory into a string; false when libpng fails.
bool png_bytes(const Image &image, std::string &out)
{
	png_image png;
	// libpng expects the structure zeroed, with the version set, before its first use.
	memset(&png, 0, sizeof(png));
	png.version = PNG_IMAGE_VERSION;
	png.width = png_uint_32(image.width);
	png.height = png_uint_32(image.height);
	png.format = image.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
	png_alloc_size_t size = 0;
	// The row length is counted in samples: 640 pixels of RGB give 1920, the same width in grey
	// gives 640.
	const int stride = image.width * image.channels;
	// With no buffer given, this call only works out the size needed; the second call writes into
	// a string of that size.
	if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), stride,
	                               nullptr))
		return false;
	out.resize(size);
	const bool ok = png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(),
	                                          stride, nullptr) != 0;
	// The second call stores the length it really wrote in size, so the string is cut to match.
	out.resize(size);
	png_image_free(&png);
	return ok;
}

void get_snapshot(RouteContext &ctx, Response &res)
{
	qv_frame frame{};
	if (int r = ctx.module.get_frame(frame); r != 0)
		return reply_error(res, 503, std::string("no frame: ") + qv_strerror(r));
	Image image;
	PixelFormat format;
	std::string error, png;
	const bool converted = frame_to_image(frame.width, frame.height, frame.stride, frame.size,
	                                      frame.data, image, format, error);
	// Released before the conversion's outcome is looked at, so the frame goes back on failure
	// too. From here on only image may be used.
	qv_release_frame(&frame);
	if (!converted)
		return reply_error(res, 502, error);
	if (!png_bytes(image, png))
		return reply_error(res, 500, "libpng could not write the image");
	res.set_header("Content-Disposition", "attachment; filename=\"qv-snapshot.png\"");
	res.set_header("Cache-Control", "no-store");
	res.set_content(png, "image/png");
}

void post_camera(RouteContext &ctx, const Request &req, Response &res)
{
	const std::string state = req.get_param_value("state");
	// A missing parameter reads as an empty string and is refused here as well, before the module
	// is asked anything.
	if (state != "on" && state != "off")
		return reply_error(res, 400, "state must be on or off");
	const int r = ctx.module.camera(state == "on");
	reply_json(res, r == 0 ? 200 : 502, result_json(r));
}

// Video off is camera off: the module has no message that stops the video
// alone.
void post_video(RouteContext &ctx, const Request &req, Response &res)
{
	const std::string state = req.get_param_value("state");
	if (state != "on" && state != "off")
		return reply_error(res, 400, "state must be on or off");
	const int r = state == "on" ? ctx.module.video_on() : ctx.module.camera(false);
	reply_json(res, r == 0 ? 200 : 502, result_json(r));
}

void post_config(RouteContext &ctx, const Request &req, Response &res)
{
	// Starts from the configuration last known, so a request that gives only fps sends the other
	// fields unchanged.
	qv_camera_config want = ctx.module.facts().config;
	std::string error;
	// The single | is deliberate: || would stop at the first parameter present and leave the
	// others unread. If several are bad, one message remains, such as width=0 giving "width must
	// be a whole number from 1 to 65535, not '0'".
	const bool any = int_param(req, "width", 1, 65535, want.width, error) |
	                 int_param(req, "height", 1, 65535, want.height, error) |
	                 int_param(req, "fps", 1, INT32_MAX, want.fps, error) |
	                 int_param(req, "id", INT32_MIN, INT32_MAX, want.id, error);
	if (!error.empty())
		return reply_error(res, 400, error);
	if (!any)
		return reply_error(res, 400, "give at least one of width, height, fps and id");
	qv_camera_config got{};
	const int r = ctx.module.set_config(want, got);
	std::string refused = "[";
	// The module can accept the request and still settle on other values. Asking for fps 60 and
	// getting 30 yields refused ["fps"], ok false and status 409, with the configuration in force
	// in the body.
	if (r == 0) {
		const std::pair<const char *, bool> fields[] = {
			{ "width", got.width != want.width },
			{ "height", got.height != want.height },
			{ "fps", got.fps != want.fps },
			{ "id", got.id != want.id },
		};
		for (const auto &[name, differs] : fields)
			if (differs)
				refused +=
				    std::string(refused.size() > 1 ? "," : "") + "\"" + name + "\"";
	}
	// A length of 1 means that only the opening bracket is there, so no field was refused.
	const bool ok = r == 0 && refused.size() == 1;
	JsonObject body;
	body.add("ok", ok).add("result", r).add("meaning", qv_strerror(r));
	if (r == 0)
		body.add("config", config_json(got));
	body.raw("refused", refused + "]");
	reply_json(res, r != 0 ? 502 : ok ? 200 : 409, body);
}

// A file of the temporary directory that is removed with the object.
struct TempFile {
	std::string path;
	int fd = -1;
	explicit TempFile(const std::string &dir) : path(dir + "/qvctl-upload-XXXXXX")
	{
		// mkstemp creates the file and replaces the X's inside path, so path names the real file
		// afterwards. On failure fd stays -1 and the destructor removes nothing.
		fd = mkstemp(path.data());
	}
	~TempFile()
	{
		if (fd >= 0) {
			close(fd);
			unlink(path.c_str());
		}
	}
	bool write_all(const char *data, size_t n)
	{
		// A write may take only part of the data, so the loop moves on by what was taken. An
		// interrupted write is tried again; a write of nothing counts as failure, or the loop
		// might never end.
		while (n > 0) {
			const ssize_t w = ::write(fd, data, n);
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0)
				return false;
			data += w;
			n -= size_t(w);
		}
		return true;
	}
};

void post_upload(RouteContext &ctx, UploadKind kind, const Request &req, Response &res,
                 const httplib::ContentReader &read)
{
	// Lives until this function returns, so the file exists for the whole module upload and is
	// removed on every return path.
	TempFile file(ctx.temp_dir);
	if (file.fd < 0)
		return reply_error(res, 500, std::string("no temporary file: ") + strerror(errno));
	uint64_t received = 0;
	bool too_large = false, write_failed = false;
	const bool whole = read([&](const char *data, size_t n) {
		received += n;
		// Checked before the piece is written, so the file never grows beyond the limit even when
		// no length was announced.
		if (received > kUploadMax) {
			too_large = true;
			return false;
		}
		if (!file.write_all(data, n)) {
			write_failed = true;
			return false;
		}
		return true;
	});
	// Stopping the reader from inside also makes whole false, so the two specific causes are
	// tested before the general one.
	if (too_large)
		return reply_error(res, 413, "an upload is at most 4294967295 bytes");
	if (write_failed)
		return reply_error(res, 500,
		                   std::string("cannot keep the upload: ") + strerror(errno));
	// A body cut short is never uploaded in part.
	if (!whole || (req.has_header("Content-Length") &&
	               received != std::stoull(req.get_header_value("Content-Length"))))
		return reply_error(res, 400, "the body ended early");
	int r = 0;
	// The false return means the upload was not started; r holds the module's result only when it
	// is true.
	if (!ctx.module.upload(kind, file.path, r))
		return reply_error(res, 409, "another upload is running");
	const UploadState done = ctx.module.upload_state();
	JsonObject body = result_json(r);
	body.add("bytes", received)
	    .add("verdict", r)
	    .add("sent", done.sent)
	    .add("total", done.total);
	// A positive result is answered with 422 and a negative one with 502, so the client can tell
	// the two kinds of failure apart.
	reply_json(res, r == 0 ? 200 : r > 0 ? 422 : 502, body);
}

} // namespace

void install_routes(httplib::Server &server, RouteContext &ctx)
{
	server.set_pre_routing_handler(
	    [&ctx](const Request &req, Response &res) { return check_request(ctx, req, res); });
	// httplib's own limit applies to every route, so it must admit the largest upload;
	// check_request holds commands to their smaller one.
	server.set_payload_max_length(size_t(kUploadMax));
	server.Get("/", get_page);
	server.Get("/stream.mjpg",
	           [&ctx](const Request &, Response &res) { get_stream(ctx, res); });
	server.Get("/events", [&ctx](const Request &, Response &res) { get_events(ctx, res); });
	server.Get("/status", [&ctx](const Request &, Response &res) {
		reply_json(res, 200, status_json(ctx));
	});
	server.Get("/snapshot.png",
	           [&ctx](const Request &, Response &res) { get_snapshot(ctx, res); });
	server.Post("/camera",
	            [&ctx](const Request &req, Response &res) { post_camera(ctx, req, res); });
	server.Post("/video",
	            [&ctx](const Request &req, Response &res) { post_video(ctx, req, res); });
	server.Post("/config",
	            [&ctx](const Request &req, Response &res) { post_config(ctx, req, res); });
	const std::pair<const char *, UploadKind> uploads[] = {
		{ "/upload/model", UploadKind::Model },
		{ "/upload/model2", UploadKind::Model2 },
		{ "/upload/firmware", UploadKind::Firmware },
	};
	for (const auto &[path, kind] : uploads)
		server.Post(path, [&ctx, kind = kind](const Request &req, Response &res,
		                                      const httplib::ContentReader &read) {
			post_upload(ctx, kind, req, res, read);
		});
}

} // namespace qvctl::serve
