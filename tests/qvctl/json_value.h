// A strict little JSON reader for checking qvctl's output: parse() accepts
// exactly one JSON value (RFC 8259, UTF-8) with optional white space around.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct JsonValue {
	enum Type { Null, Bool, Number, String, Array, Object } type = Null;
	bool boolean = false;
	double number = 0;
	std::string string;
	std::vector<JsonValue> array;
	std::map<std::string, JsonValue> object;

	// The member at key of an object, or null when there is none.
	const JsonValue *get(const std::string &key) const;
	// Follows a dotted path of object keys ("config.width").
	const JsonValue *at(const std::string &path) const;
};

// The value, or nullopt with error set to where the text stops being JSON.
std::optional<JsonValue> parse_json(const std::string &text, std::string *error = nullptr);

} // namespace qv::test
