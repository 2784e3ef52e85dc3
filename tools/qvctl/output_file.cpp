#include "output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvctl {

namespace {

std::string system_error(const std::string &what)
{
	return what + ": " + strerror(errno);
}

// The mode open gives a file it creates with 0666, as fopen creates them.
mode_t new_file_mode()
{
	const mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

std::string directory_of(const std::string &path)
{
	const size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// Runs write on f and closes f; with sync, the data reach the disk before
// the close. False with error set when any step fails.
bool write_and_close(FILE *f, const StreamWriter &write, bool sync, std::string &error)
{
	bool ok = write(f, error);
	if (ok && fflush(f) != 0) {
		error = strerror(errno);
		ok = false;
	}
	if (ok && sync && fsync(fileno(f)) != 0) {
		error = system_error("fsync");
		ok = false;
	}
	if (fclose(f) != 0 && ok) {
		error = strerror(errno);
		ok = false;
	}
	return ok;
}

// A device, a FIFO or whatever a link names: written as fopen writes it.
bool write_in_place(const std::string &path, const StreamWriter &write, std::string &error)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f) {
		error = strerror(errno);
		return false;
	}
	return write_and_close(f, write, false, error);
}

// The temporary file beside the target, removed unless it was renamed.
class TemporaryFile
{
public:
	explicit TemporaryFile(const std::string &directory) : path_(directory + "/.qvctl-XXXXXX")
	{
		fd_ = mkstemp(path_.data());
		if (fd_ < 0)
			path_.clear();
	}
	~TemporaryFile()
	{
		if (fd_ >= 0)
			close(fd_);
		if (!path_.empty())
			unlink(path_.c_str());
	}
	TemporaryFile(const TemporaryFile &) = delete;
	TemporaryFile &operator=(const TemporaryFile &) = delete;

	bool created() const { return !path_.empty(); }
	int fd() const { return fd_; }
	// The stream now owns the descriptor.
	FILE *open_stream()
	{
		FILE *f = fdopen(fd_, "wb");
		if (f)
			fd_ = -1;
		return f;
	}
	bool rename_to(const std::string &target)
	{
		if (rename(path_.c_str(), target.c_str()) != 0)
			return false;
		path_.clear();
		return true;
	}

private:
	std::string path_;
	int fd_ = -1;
};

// A regular file, or a new one: the complete contents replace the target at
// once, so that a failure leaves it as it was.
bool replace_regular_file(const std::string &path, mode_t mode, const StreamWriter &write,
                          std::string &error)
{
	const std::string directory = directory_of(path);
	TemporaryFile temp(directory);
	if (!temp.created()) {
		error = system_error("cannot create a temporary file in " + directory);
		return false;
	}
	if (fchmod(temp.fd(), mode) != 0) {
		error = system_error("cannot set the temporary file's mode");
		return false;
	}
	FILE *f = temp.open_stream();
	if (!f) {
		error = strerror(errno);
		return false;
	}
	if (!write_and_close(f, write, true, error))
		return false;
	if (!temp.rename_to(path)) {
		error = system_error("cannot rename the temporary file");
		return false;
	}
	return true;
}

} // namespace

bool write_output_file(const std::string &path, const StreamWriter &write, std::string &error)
{
	struct stat st;
	const bool exists = lstat(path.c_str(), &st) == 0;
	bool ok;
	if (exists && !S_ISREG(st.st_mode)) {
		ok = write_in_place(path, write, error);
	} else if (exists && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
		// A file the user may not write stays as it is, as with fopen.
		error = strerror(errno);
		ok = false;
	} else {
		const mode_t mode = exists ? st.st_mode & 0777 : new_file_mode();
		ok = replace_regular_file(path, mode, write, error);
	}
	if (!ok)
		error = "cannot write " + path + ": " + error;
	return ok;
}

} // namespace qvctl
