#pragma once

// The one owner of a Win32 handle: whatever opens a handle hands it to a UniqueHandle at once,
// so that every way out of a function closes it.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace mirtal {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes handle, which may be null or INVALID_HANDLE_VALUE (the failed call that was to make it).
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  // Gives the handle up to the caller, who closes it.
  HANDLE release() { return std::exchange(handle_, nullptr); }

  void reset(HANDLE handle = nullptr) {
    HANDLE old = std::exchange(handle_, handle);
    if (old != nullptr && old != INVALID_HANDLE_VALUE) CloseHandle(old);
  }

 private:
  HANDLE handle_ = nullptr;
};

// A portable class keeps a handle as a plain number (its header is shared with Linux, where
// it is a descriptor), -1 when there is none.
inline HANDLE asHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
inline std::intptr_t handleValue(HANDLE handle) {
  return handle == nullptr ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

// Closes a handle kept as a plain number and marks it closed.
inline void closeHandle(std::intptr_t& value) { UniqueHandle(asHandle(std::exchange(value, -1))).reset(); }

// Whether the handle (a process, an event) is signalled within the wait.
inline bool signalledWithin(HANDLE handle, std::chrono::milliseconds wait) {
  const auto ms = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, INFINITE - 1));
  return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0;
}

}  // namespace mirtal
