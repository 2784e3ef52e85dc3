/*
 * Makes directories with mkdtemp, which fills in the XXXXXX and creates the directory in one step,
 * so parallel runs cannot pick the same name. One shared optional holds the running test's
 * directory: test_temp_dir() fills it and a gtest listener empties it at each test's end. A
 * reference from test_temp_dir() must therefore not be kept beyond that test.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace qv::test {

TempDir::TempDir()
{
	std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test.XXXXXX").string();
	if (!mkdtemp(tmpl.data()))
		throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
	path_ = tmpl;
}

TempDir::~TempDir()
{
	// With an error_code, remove_all reports failure without throwing out of the destructor; the
	// result is ignored.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const
{
	return path_ + "/" + std::string(name);
}

std::string TempDir::write(std::string_view name, const std::vector<uint8_t> &bytes) const
{
	std::string path = file(name);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()),
	          static_cast<std::streamsize>(bytes.size()));
	// Flushing here makes a failed open or write show up before the path is returned.
	if (!out.flush())
		throw std::runtime_error("cannot write " + path);
	return path;
}

namespace {

std::optional<TempDir> &running_test_dir()
{
	static std::optional<TempDir> dir;
	return dir;
}

class RemoveTheTestsDirectory : public testing::EmptyTestEventListener
{
	void OnTestEnd(const testing::TestInfo &) override { running_test_dir().reset(); }
};

// Registered when this file is linked in, that is, when a test uses
// test_temp_dir(); gtest owns the listener.
[[maybe_unused]] const bool listener_registered = [] {
	testing::UnitTest::GetInstance()->listeners().Append(new RemoveTheTestsDirectory);
	return true;
}();

} // namespace

const TempDir &test_temp_dir()
{
	auto &dir = running_test_dir();
	if (!dir)
		dir.emplace();
	return *dir;
}

} // namespace qv::test
