// serve: the web preview. The server runs on threads of its own; the main
// thread keeps the connection to the module and waits for a stop signal.
#include "access.h"
#include "jpeg_hub.h"
#include "live_module.h"
#include "routes.h"

#include "commands.h"
#include "output.h"
#include "stop_signals.h"

#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace qvctl {
namespace {

using namespace std::chrono_literals;

constexpr const char *kDefaultListen = "127.0.0.1:8080";
// Each picture or status stream keeps one thread while it is open.
constexpr size_t kServerThreads = 16;

// The token: --token-file, else QV_SERVE_TOKEN, else a random one. nullopt
// (a usage error) for a token file that is unreadable or empty.
std::optional<std::string> choose_token(const Options &o, std::string &error)
{
	if (o.token_file)
		return serve::read_token_file(*o.token_file, error);
	if (const char *env = getenv("QV_SERVE_TOKEN"); env && *env)
		return std::string(env);
	return serve::random_token();
}

std::string url_host(const serve::ListenAddress &a)
{
	return a.host.find(':') == std::string::npos ? a.host : "[" + a.host + "]";
}

} // namespace

int cmd_serve(Context &ctx)
{
	const std::string listen_text = ctx.opt.listen.value_or(kDefaultListen);
	const auto address = serve::parse_listen(listen_text);
	if (!address)
		return usage_error(ctx,
		                   "--listen needs ADDR:PORT with a numeric address and a port "
		                   "from 0 to 65535, not '" +
		                       listen_text + "'");
	std::string error;
	const auto token = choose_token(ctx.opt, error);
	if (!token)
		return usage_error(ctx, error);

	StopSignals stop_signals;
	serve::JpegHub hub;
	serve::LiveModule module(hub, ctx.opt.verbose);
	const char *tmp = getenv("TMPDIR");
	serve::RouteContext routes{ module, hub, *token, tmp && *tmp ? tmp : "/tmp" };
	httplib::Server server;
	server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
	serve::install_routes(server, routes);

	int port = address->port;
	if (port == 0)
		port = server.bind_to_any_port(address->host);
	else if (!server.bind_to_port(address->host, port))
		port = -1;
	if (port <= 0)
		return fail(ctx, "cannot listen on " + listen_text);

	const std::string where = url_host(*address) + ":" + std::to_string(port);
	fprintf(stderr, "qvctl: serve: listening on %s, %s\n", where.c_str(),
	        address->loopback() ? "loopback only (--listen ADDR:PORT for others)"
	                            : "reachable by others: they need the token to change "
	                              "the module");
	fprintf(ctx.out, "http://%s/#token=%s\n", where.c_str(), token->c_str());
	fflush(ctx.out);

	std::thread listener([&server] { server.listen_after_bind(); });
	while (!stop_signals.wait_for(100ms))
		module.supervise();
	server.stop();
	listener.join();
	fprintf(stderr, "qvctl: serve: stopped by %s\n", signal_name(StopSignals::caught()));
	return 0;
}

} // namespace qvctl
