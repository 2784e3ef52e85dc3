// Puts a prefix at the start of every line of a text that arrives in pieces:
// a piece may end inside a line or hold several lines.
#pragma once

#include <string>
#include <string_view>

namespace qvctl {

class LinePrefixer
{
public:
	explicit LinePrefixer(std::string prefix) : prefix_(std::move(prefix)) {}
	// The piece with the prefix before each line that begins in it.
	std::string add(std::string_view piece);

private:
	std::string prefix_;
	bool at_line_start_ = true;
};

} // namespace qvctl
