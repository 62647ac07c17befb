#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "util/error.h"

namespace mirtal {

// Why a file was not opened as a local one.
struct LocalFileRefusal {
  Error error;
  // The path itself was refused (not absolute, not on a local fixed volume, or led by links
  // to another volume), rather than the file failing to open.
  bool notLocal = false;
};

// A file held open for reading that lies on a local fixed volume, reached without links to
// another one (Windows: a fixed drive's letter, and the opened file's final path on the same
// drive; Linux: a local, non-removable filesystem, the opened file on the same device as the
// folder the path names). Every check is made on the open file, so a path swapped afterwards
// changes nothing; on Windows no one may write to it while it is open.
class LocalFile {
 public:
  static std::expected<LocalFile, LocalFileRefusal> open(const std::filesystem::path& path);

  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  // A regular file (not a folder, device, pipe or socket), and its size when it was opened.
  bool regular() const { return regular_; }
  std::uint64_t size() const { return size_; }
  // Up to into.size() bytes from where the last read ended; 0 at the end.
  Result<std::size_t> read(std::span<char> into);

 private:
  LocalFile(std::intptr_t handle, bool regular, std::uint64_t size)
      : handle_(handle), regular_(regular), size_(size) {}
  void close();  // each system's own

  std::intptr_t handle_ = -1;  // Linux: a descriptor; Windows: a file handle
  bool regular_ = false;
  std::uint64_t size_ = 0;
};

}  // namespace mirtal
