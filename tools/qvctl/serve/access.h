// Who may reach the server and who may change the module's state: the
// listening address, the token and the checks made on each request.
#pragma once

#include <optional>
#include <string>

namespace qvctl::serve {

struct ListenAddress {
	std::string host; // numeric IPv4 or IPv6, without brackets
	int port = 0;     // 0: any free port
	bool loopback() const;
};

// "ADDR:PORT" or "[V6ADDR]:PORT" with a numeric address; nullopt otherwise.
std::optional<ListenAddress> parse_listen(const std::string &text);

// The token from a file (its first line), nullopt with error set when the
// file cannot be read or holds no token.
std::optional<std::string> read_token_file(const std::string &path, std::string &error);

// 32 random bytes as 64 hex digits.
std::string random_token();

// Compares in time that depends on the lengths only, never on where the
// strings first differ.
bool same_token(const std::string &given, const std::string &expected);

// A state-changing request from a page of another origin: an Origin header
// (browsers send it with every cross-origin POST) that names another host
// than the one the request went to.
bool cross_origin(const std::string &origin, const std::string &host);

} // namespace qvctl::serve
