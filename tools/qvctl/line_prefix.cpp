/*
 * Copies text character by character, remembering between calls whether the next one starts a
 * line.
 */
#include "line_prefix.h"

namespace qvctl {

std::string LinePrefixer::add(std::string_view piece)
{
	std::string out;
	out.reserve(piece.size() + prefix_.size());
	for (char c : piece) {
		// The prefix waits for a line's first character: "a\n" ends without one, and the next
		// piece begins with it.
		if (at_line_start_)
			out += prefix_;
		out += c;
		at_line_start_ = c == '\n';
	}
	return out;
}

} // namespace qvctl
