/*
 * Parses the listening address, obtains a token from a file or the kernel's random source, and
 * compares a request's token and origin with the expected ones. The functions share no state.
 * parse_listen() strips the brackets from an IPv6 host, which loopback() relies on when it
 * compares with "::1". A token file that cannot be used is reported through error, while
 * random_token() throws.
 */
#include "access.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/random.h>

namespace qvctl::serve {

bool ListenAddress::loopback() const
{
	in_addr v4{};
	if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
		return (ntohl(v4.s_addr) >> 24) == 127;
	return host == "::1";
}

std::optional<ListenAddress> parse_listen(const std::string &text)
{
	// The last colon starts the port, so "[::1]:8080" splits into "[::1]" and "8080".
	const size_t colon = text.rfind(':');
	if (colon == std::string::npos || colon + 1 == text.size())
		return std::nullopt;
	std::string host = text.substr(0, colon);
	const std::string port_text = text.substr(colon + 1);
	// The digit test rules out signs and spaces, and five digits at most cannot overflow a long;
	// 70000 gets through here and is refused by the range test.
	if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5)
		return std::nullopt;
	const long port = strtol(port_text.c_str(), nullptr, 10);
	if (port > 65535)
		return std::nullopt;
	unsigned char buf[sizeof(in6_addr)];
	if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
		host = host.substr(1, host.size() - 2);
		if (inet_pton(AF_INET6, host.c_str(), buf) != 1)
			return std::nullopt;
	} else if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
		return std::nullopt;
	}
	return ListenAddress{ host, int(port) };
}

std::optional<std::string> read_token_file(const std::string &path, std::string &error)
{
	std::ifstream in(path);
	if (!in) {
		error = "cannot read the token file " + path + ": " + strerror(errno);
		return std::nullopt;
	}
	std::string token;
	std::getline(in, token);
	// getline removes the newline but leaves the carriage return of a CRLF file, which would
	// otherwise become part of the token.
	if (!token.empty() && token.back() == '\r')
		token.pop_back();
	if (token.empty()) {
		error = "the token file " + path + " holds no token";
		return std::nullopt;
	}
	return token;
}

std::string random_token()
{
	unsigned char bytes[32];
	size_t got = 0;
	while (got < sizeof(bytes)) {
		const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
		// getrandom may be interrupted or deliver fewer bytes than asked; EINTR leaves got
		// unchanged and the loop asks again for the rest.
		if (n < 0 && errno != EINTR)
			throw std::runtime_error(std::string("getrandom: ") + strerror(errno));
		if (n > 0)
			got += size_t(n);
	}
	std::string hex;
	char pair[3];
	for (unsigned char b : bytes) {
		snprintf(pair, sizeof(pair), "%02x", b);
		hex += pair;
	}
	return hex;
}

bool same_token(const std::string &given, const std::string &expected)
{
	// A length mismatch already sets diff, and the loop still covers all of expected, reading 0
	// past the end of a shorter given.
	unsigned diff = given.size() != expected.size();
	for (size_t i = 0; i < expected.size(); i++)
		diff |= unsigned(static_cast<unsigned char>(i < given.size() ? given[i] : 0) ^
		                 static_cast<unsigned char>(expected[i]));
	return diff == 0;
}

bool cross_origin(const std::string &origin, const std::string &host)
{
	if (origin.empty())
		return false;
	const size_t scheme = origin.find("://");
	return scheme == std::string::npos || origin.substr(scheme + 3) != host;
}

} // namespace qvctl::serve
