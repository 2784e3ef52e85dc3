// A small JSON writer for qvctl's reports: an object of fields in the order
// they were added, values numbers, strings, booleans or nested objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qvctl {

class JsonObject
{
public:
	JsonObject &add(const std::string &key, const std::string &value)
	{
		return raw(key, quote(value));
	}
	JsonObject &add(const std::string &key, const char *value)
	{
		return raw(key, quote(value ? value : ""));
	}
	JsonObject &add(const std::string &key, bool value)
	{
		return raw(key, value ? "true" : "false");
	}
	JsonObject &add(const std::string &key, int value)
	{
		return raw(key, std::to_string(value));
	}
	JsonObject &add(const std::string &key, int64_t value)
	{
		return raw(key, std::to_string(value));
	}
	JsonObject &add(const std::string &key, uint32_t value)
	{
		return raw(key, std::to_string(value));
	}
	JsonObject &add(const std::string &key, uint64_t value)
	{
		return raw(key, std::to_string(value));
	}
	JsonObject &add(const std::string &key, double value);
	JsonObject &add(const std::string &key, const JsonObject &value)
	{
		return raw(key, value.text());
	}
	// A value already in JSON form.
	JsonObject &raw(const std::string &key, std::string json)
	{
		fields_.emplace_back(key, std::move(json));
		return *this;
	}

	std::string text() const;
	static std::string quote(const std::string &s);

private:
	std::vector<std::pair<std::string, std::string>> fields_;
};

} // namespace qvctl
