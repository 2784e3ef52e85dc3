// The server's requests: the page, the picture, the status and the commands.
// No request's path is ever used on the file system.
#pragma once

#include "jpeg_hub.h"
#include "live_module.h"

#include <atomic>
#include <string>

namespace httplib {
class Server;
}

namespace qvctl::serve {

struct RouteContext {
	LiveModule &module;
	JpegHub &hub;
	std::string token;
	std::string temp_dir; // where uploads are kept while they are sent
};

// Limits on what a request may carry.
constexpr uint64_t kUploadMax = 0xFFFFFFFFull; // the protocol's 32-bit size
constexpr uint64_t kCommandBodyMax = 4096;

void install_routes(httplib::Server &server, RouteContext &ctx);

} // namespace qvctl::serve
