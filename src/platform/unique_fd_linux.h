#pragma once

// The one owner of a file descriptor on Linux: whatever opens a descriptor hands it to a
// UniqueFd at once, so that every way out of a function closes it.

#include <unistd.h>

#include <utility>

namespace mirtal {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd, which may be -1 (the failed call that was to make it).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the one held, if any, and takes fd.
  void reset(int fd = -1) {
    if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

  // Closes now and returns what close() did: the last chance to see that data written to a
  // file could not be stored.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

// Closes a descriptor that a portable class keeps as a plain number (its header is shared with
// Windows, where a handle is of another type) and marks it closed.
template <class Handle>
void closeHandle(Handle& handle) {
  UniqueFd(static_cast<int>(std::exchange(handle, -1))).reset();
}

}  // namespace mirtal
