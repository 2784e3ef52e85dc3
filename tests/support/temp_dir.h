// Temporary directories for tests. Every test writes only under a directory of
// its own, made with a unique name under $TMPDIR (or /tmp): runs by different
// users, and runs of two clones at once, share that directory, so no test may
// use a fixed name in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// A fresh directory, removed with everything in it when the object goes.
class TempDir
{
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return path_; }
	// The path of `name` inside the directory.
	std::string file(std::string_view name) const;
	// Writes `bytes` to `name` inside the directory; returns its path.
	std::string write(std::string_view name, const std::vector<uint8_t> &bytes) const;

private:
	std::string path_;
};

// The running test's own directory: made on first use, removed when the test
// ends.
const TempDir &test_temp_dir();

} // namespace qv::test
