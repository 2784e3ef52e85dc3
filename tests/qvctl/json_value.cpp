/*
 * Reads one JSON text by recursive descent and answers look-ups in the resulting tree. Parser
 * walks the text with a single offset: value() picks a rule from the next character, and object()
 * and array() call value() again for what they hold. A rule that succeeds leaves the offset just
 * past what it took. One that fails returns false and its callers return at once, so the offset
 * still marks the failure.
 */
#include "json_value.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qv::test {

namespace {

// Holds a reference to the text, so the text must outlive the parser. One instance parses one
// document, since neither the offset nor the error is ever reset.
class Parser
{
public:
	explicit Parser(const std::string &t) : t_(t) {}

	bool document(JsonValue &v)
	{
		space();
		if (!value(v, 0))
			return false;
		space();
		return i_ == t_.size() || fail("text after the value");
	}
	std::string error() const { return error_ + " at offset " + std::to_string(i_); }

private:
	bool fail(const char *what)
	{
		// The first message wins: a key with no closing quote reports "unterminated string", not
		// the "key expected" that object() adds on its way out.
		if (error_.empty())
			error_ = what;
		return false;
	}
	void space()
	{
		// strchr also finds the terminating zero, so the last test keeps a zero byte in the text
		// from counting as white space.
		while (i_ < t_.size() && strchr(" \t\r\n", t_[i_]) && t_[i_])
			i_++;
	}
	bool literal(const char *word)
	{
		size_t n = strlen(word);
		if (t_.compare(i_, n, word) != 0)
			return fail("bad literal");
		i_ += n;
		return true;
	}
	bool value(JsonValue &v, int depth)
	{
		// The outermost value has depth 0, so 65 nested arrays pass and a 66th fails; the bound
		// keeps deep input from exhausting the stack.
		if (depth > 64)
			return fail("nested too deep");
		if (i_ >= t_.size())
			return fail("value expected");
		switch (t_[i_]) {
		case '{':
			return object(v, depth);
		case '[':
			return array(v, depth);
		case '"':
			v.type = JsonValue::String;
			return string(v.string);
		case 't':
			v.type = JsonValue::Bool;
			v.boolean = true;
			return literal("true");
		case 'f':
			v.type = JsonValue::Bool;
			return literal("false");
		case 'n':
			return literal("null");
		default:
			return number(v);
		}
	}
	bool object(JsonValue &v, int depth)
	{
		v.type = JsonValue::Object;
		i_++;
		space();
		if (i_ < t_.size() && t_[i_] == '}')
			return ++i_, true;
		for (;;) {
			std::string key;
			space();
			if (i_ >= t_.size() || t_[i_] != '"' || !string(key))
				return fail("key expected");
			space();
			if (i_ >= t_.size() || t_[i_] != ':')
				return fail("':' expected");
			i_++;
			space();
			if (v.object.count(key))
				return fail("duplicate key");
			if (!value(v.object[key], depth + 1))
				return false;
			space();
			if (i_ < t_.size() && t_[i_] == ',') {
				i_++;
				continue;
			}
			if (i_ < t_.size() && t_[i_] == '}')
				return ++i_, true;
			return fail("',' or '}' expected");
		}
	}
	bool array(JsonValue &v, int depth)
	{
		v.type = JsonValue::Array;
		i_++;
		space();
		if (i_ < t_.size() && t_[i_] == ']')
			return ++i_, true;
		for (;;) {
			space();
			v.array.emplace_back();
			if (!value(v.array.back(), depth + 1))
				return false;
			space();
			if (i_ < t_.size() && t_[i_] == ',') {
				i_++;
				continue;
			}
			if (i_ < t_.size() && t_[i_] == ']')
				return ++i_, true;
			return fail("',' or ']' expected");
		}
	}
	bool number(JsonValue &v)
	{
		size_t start = i_;
		if (t_[i_] == '-')
			i_++;
		// A leading zero stands alone: in 01 the number ends after the 0, and the caller then
		// trips over the 1.
		if (i_ < t_.size() && t_[i_] == '0')
			i_++;
		else if (!digits())
			return fail("number expected");
		if (i_ < t_.size() && t_[i_] == '.') {
			i_++;
			if (!digits())
				return fail("digits expected after '.'");
		}
		if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
			i_++;
			if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-'))
				i_++;
			if (!digits())
				return fail("digits expected in the exponent");
		}
		v.type = JsonValue::Number;
		v.number = strtod(t_.substr(start, i_ - start).c_str(), nullptr);
		return true;
	}
	bool digits()
	{
		size_t start = i_;
		while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
			i_++;
		return i_ > start;
	}
	bool string(std::string &out)
	{
		i_++; // the opening quote
		while (i_ < t_.size()) {
			const unsigned char c = t_[i_];
			if (c == '"')
				return ++i_, true;
			if (c < 0x20)
				return fail("control character in a string");
			if (c == '\\') {
				if (++i_ >= t_.size())
					break;
				const char e = t_[i_++];
				const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
				// Both strings run in step: n is at index 5 of from, and to[5] is a line feed. The
				// test of e rejects a zero byte, which strchr would find at the end of from.
				if (const char *p = strchr(from, e); p && e) {
					out += to[p - from];
				} else if (e == 'u') {
					if (i_ + 4 > t_.size())
						return fail("short \\u escape");
					for (int k = 0; k < 4; k++)
						if (!isxdigit(
						        static_cast<unsigned char>(t_[i_ + k])))
							return fail("bad \\u escape");
					out += "\\u" + t_.substr(i_, 4); // kept as written
					i_ += 4;
				} else {
					return fail("bad escape");
				}
				continue;
			}
			// UTF-8: a lead byte and its continuation bytes.
			size_t n = c < 0x80                   ? 1
			           : (c >= 0xC2 && c <= 0xDF) ? 2
			           : (c >= 0xE0 && c <= 0xEF) ? 3
			           : (c >= 0xF0 && c <= 0xF4) ? 4
			                                      : 0;
			// C0, C1 and F5 to FF start no sequence, nor does a stray continuation byte; they give
			// n = 0.
			if (n == 0 || i_ + n > t_.size())
				return fail("invalid UTF-8");
			for (size_t k = 1; k < n; k++)
				if ((static_cast<unsigned char>(t_[i_ + k]) & 0xC0) != 0x80)
					return fail("invalid UTF-8");
			out.append(t_, i_, n);
			i_ += n;
		}
		return fail("unterminated string");
	}

	const std::string &t_;
	size_t i_ = 0;
	std::string error_;
};

} // namespace

const JsonValue *JsonValue::get(const std::string &key) const
{
	if (type != Object)
		return nullptr;
	auto it = object.find(key);
	return it == object.end() ? nullptr : &it->second;
}

// For "config.width" the first pass looks up "config", the second "width" from offset 7. A missing
// key or a step into anything but an object gives null, and a key that itself contains a dot
// cannot be reached.
const JsonValue *JsonValue::at(const std::string &path) const
{
	const JsonValue *v = this;
	size_t start = 0;
	while (v) {
		size_t dot = path.find('.', start);
		v = v->get(
		    path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
		if (dot == std::string::npos)
			break;
		start = dot + 1;
	}
	return v;
}

std::optional<JsonValue> parse_json(const std::string &text, std::string *error)
{
	JsonValue v;
	Parser p(text);
	if (!p.document(v)) {
		if (error)
			*error = p.error();
		return std::nullopt;
	}
	return v;
}

} // namespace qv::test
