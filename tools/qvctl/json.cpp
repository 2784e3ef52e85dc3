/*
 * Builds one JSON object as text. A value is turned into JSON when it is added, so text() only
 * quotes the keys and joins the pairs, and a nested object is by then just another string. Fields
 * keep their order, and a key added twice appears twice. Since quote() escapes control characters,
 * the strings it makes never break the line.
 */
#include "json.h"

#include <cmath>

namespace qvctl {

JsonObject &JsonObject::add(const std::string &key, double value)
{
	// JSON has no form for NaN or infinity.
	if (!std::isfinite(value))
		return raw(key, "null");
	char buf[64];
	snprintf(buf, sizeof(buf), "%.3f", value);
	return raw(key, buf);
}

std::string JsonObject::text() const
{
	std::string out = "{";
	for (size_t i = 0; i < fields_.size(); i++) {
		if (i)
			out += ", ";
		out += quote(fields_[i].first);
		out += ": ";
		out += fields_[i].second;
	}
	return out + "}";
}

// Length of the valid UTF-8 sequence at s[i], or 0.
static size_t utf8_length(const std::string &s, size_t i)
{
	const unsigned char c = s[i];
	size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
	// Checked before the bytes that follow are read, so a sequence cut off by the end of s gives
	// 0.
	if (n == 0 || i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++)
		if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
			return 0;
	// No overlong forms, no surrogates, nothing above U+10FFFF.
	const unsigned char c1 = s[i + 1];
	if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
	    (c == 0xF4 && c1 >= 0x90))
		return 0;
	return n;
}

std::string JsonObject::quote(const std::string &s)
{
	std::string out = "\"";
	for (size_t i = 0; i < s.size(); i++) {
		const unsigned char c = s[i];
		if (c >= 0x80) {
			// Valid UTF-8 passes through; any other byte becomes U+FFFD,
			// so that the output always parses.
			size_t n = utf8_length(s, i);
			if (n == 0) {
				out += "\\ufffd";
			} else {
				out.append(s, i, n);
				// The loop's own i++ takes the last byte: for n = 3, i moves by 2 here.
				i += n - 1;
			}
			continue;
		}
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				char buf[8];
				snprintf(buf, sizeof(buf), "\\u%04x", c);
				out += buf;
			} else {
				out += char(c);
			}
		}
	}
	return out + "\"";
}

} // namespace qvctl
