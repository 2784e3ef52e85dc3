/*
 * Puts a memory file in place of descriptor 1, so that tests can search what the code under test
 * prints, and tidies such text for comparison. The constructor swaps the descriptor and the
 * destructor swaps it back. Searching and waiting both go through text(), which reads the file
 * from its start each time. The free functions at the end keep no state.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

namespace qv::test {

StdoutCapture::StdoutCapture()
{
	// Text still buffered belongs to the old output; without this flush it would end up in the
	// file.
	fflush(stdout);
	saved_ = dup(1);
	file_ = memfd_create("stdout", MFD_CLOEXEC);
	dup2(file_, 1);
}

StdoutCapture::~StdoutCapture()
{
	// gtest reports failures on stdout too: show them, with what the code
	// under test printed around them.
	std::string captured = text();
	// The text was taken before this line because text() flushes stdio, and that flush must still
	// go to the file.
	dup2(saved_, 1);
	if (testing::Test::HasFailure())
		printf("---- captured output ----\n%s\n---- end of captured output ----\n",
		       captured.c_str());
	close(saved_);
	close(file_);
}

std::string StdoutCapture::text() const
{
	fflush(stdout);
	std::string out;
	char buf[4096];
	for (off_t off = 0;;) {
		// Descriptor 1 shares its file offset with file_. Reading at an explicit offset leaves it
		// alone, so later output still goes to the end.
		ssize_t n = pread(file_, buf, sizeof(buf), off);
		if (n <= 0)
			break;
		out.append(buf, n);
		off += n;
	}
	return out;
}

size_t StdoutCapture::count(const std::string &needle) const
{
	std::string all = text();
	size_t n = 0;
	// Matches do not overlap: "aa" is found twice in "aaaa".
	for (size_t pos = all.find(needle); pos != std::string::npos;
	     pos = all.find(needle, pos + needle.size()))
		n++;
	return n;
}

bool StdoutCapture::wait_for(const std::string &needle, size_t times,
                             std::chrono::milliseconds timeout) const
{
	return wait_until([&] { return count(needle) >= times; }, timeout);
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!pred()) {
		// The condition may have come true during the last sleep, so it gets one more look after
		// the deadline.
		if (std::chrono::steady_clock::now() >= deadline)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

std::string mask_lines(const std::string &text)
{
	std::string out;
	size_t pos = 0;
	for (;;) {
		size_t hit = std::string::npos;
		for (const char *layer : { "qv_spp(", "qv_usb(", "qv_api(" })
			hit = std::min(hit, text.find(layer, pos));
		if (hit == std::string::npos)
			break;
		// All three prefixes are 7 characters long. "qv_usb(42): x" becomes "qv_usb(N): x";
		// without digits and a closing parenthesis the text stays as it is.
		size_t digits = hit + 7;
		size_t end = digits;
		while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
			end++;
		out.append(text, pos, digits - pos);
		if (end > digits && end < text.size() && text[end] == ')')
			out += 'N';
		else
			out.append(text, digits, end - digits);
		pos = end;
	}
	out.append(text, pos);
	return out;
}

std::string without_reports(std::string text, const std::string &start)
{
	// The search resumes at the same position, since the text after an erased report has moved
	// there.
	for (size_t pos = text.find(start); pos != std::string::npos; pos = text.find(start, pos)) {
		size_t end = text.find('\n', pos);
		text.erase(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
	}
	return text;
}

} // namespace qv::test
