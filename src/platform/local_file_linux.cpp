#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/local_file.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

std::string systemMessage(int err) { return std::system_category().message(err); }

std::unexpected<LocalFileRefusal> notLocal(const fs::path& path, const std::string& why) {
  return std::unexpected(LocalFileRefusal{Error(path.string() + ": " + why), true});
}

// Filesystems whose files live on another machine (statfs's f_type).
bool isNetworkFilesystem(long type) {
  constexpr std::array<unsigned long, 11> kNetwork = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x564C,      // NCP
      0x5346414F,  // AFS
      0x73757245,  // CODA
      0x01021997,  // 9P
      0x00C36400,  // CEPH
      0x65735546,  // FUSE: sshfs and the like; never the home of a local disk here
      0x47504653,  // GPFS
  };
  for (unsigned long magic : kNetwork)
    if (static_cast<unsigned long>(type) == magic) return true;
  return false;
}

// Whether the block device holding the file says it is removable (a USB stick, a card, a
// disc); a partition's own folder has no such flag, its disk's has.
bool onRemovableDevice(dev_t device) {
  if (major(device) == 0) return false;  // no block device: tmpfs, overlay and the like
  const fs::path block =
      fs::path("/sys/dev/block") / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  for (const fs::path& flag : {block / "removable", block / ".." / "removable"}) {
    std::ifstream in(flag);
    char value = '0';
    if (in >> value) return value == '1';
  }
  return false;
}

}  // namespace

std::expected<LocalFile, LocalFileRefusal> LocalFile::open(const fs::path& path) {
  if (!path.is_absolute()) return notLocal(path, "not an absolute path");
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return notLocal(path, ec.message());
  struct stat folder {};
  if (::stat(path.parent_path().c_str(), &folder) != 0) return notLocal(path, systemMessage(errno));

  // Not following a link here: the resolved path has none left, unless one was swapped in.
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return std::unexpected(
        LocalFileRefusal{Error("open " + resolved.string() + ": " + systemMessage(errno))});
  struct stat opened {};
  struct statfs filesystem {};
  if (::fstat(fd.get(), &opened) != 0 || ::fstatfs(fd.get(), &filesystem) != 0)
    return std::unexpected(
        LocalFileRefusal{Error("stat " + resolved.string() + ": " + systemMessage(errno))});
  if (opened.st_dev != folder.st_dev) return notLocal(path, "leads to another device");
  if (isNetworkFilesystem(filesystem.f_type)) return notLocal(path, "on a network filesystem");
  if (onRemovableDevice(opened.st_dev)) return notLocal(path, "on a removable device");
  return LocalFile(fd.release(), S_ISREG(opened.st_mode), static_cast<std::uint64_t>(opened.st_size));
}

void LocalFile::close() { closeHandle(handle_); }

Result<std::size_t> LocalFile::read(std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("read: " + systemMessage(errno));
  }
}

}  // namespace mirtal
