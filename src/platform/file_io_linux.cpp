#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> systemError(const fs::path& path, int err) {
  return fail(path.string() + ": " + std::strerror(err));
}

// The errno of the first failure, 0 when everything was written.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes a rename in the folder last across a power cut. The file is in place either way, so a
// folder that cannot be flushed does not make the write fail.
void syncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// A link, unlike a rename, never takes the place of a file that is already there.
int putInPlace(const std::string& temp, const fs::path& path, IfFileExists existing) {
  if (existing == IfFileExists::replace) return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  int err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  return err == EEXIST ? 0 : err;
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms, IfFileExists existing) {
  std::string temp = path.string() + std::string(kWriteInProgressMark) + "XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return systemError(path, errno);
  auto failed = [&](int err) {
    ::unlink(temp.c_str());
    return systemError(path, err);
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(perms)) != 0) return failed(errno);
  if (int err = writeAll(fd.get(), data)) return failed(err);
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return failed(errno);
  if (int err = putInPlace(temp, path, existing)) return failed(err);
  syncFolder(path.parent_path());
  return {};
}

}  // namespace mirtal
