#include "platform/local_file.h"

#include <utility>

// What owning the open file means on every system; closing it is each system's own (close() in
// local_file_<os>.cpp).

namespace mirtal {

LocalFile::LocalFile(LocalFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), regular_(other.regular_), size_(other.size_) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    regular_ = other.regular_;
    size_ = other.size_;
  }
  return *this;
}

LocalFile::~LocalFile() { close(); }

}  // namespace mirtal
