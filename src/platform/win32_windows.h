#pragma once

// What the Win32 files of the platform layer share: system errors as error values, and one
// owner for each kind of handle.

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "platform/wide_windows.h"
#include "util/error.h"

namespace mirtal {

// "what: <the system's message> (<code>)".
inline Error windowsError(const std::string& what, DWORD code) { return Error(what + ": " + windowsErrorText(code)); }
inline Error lastWindowsError(const std::string& what) { return windowsError(what, ::GetLastError()); }

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
// Owns a kernel handle; the failed call's INVALID_HANDLE_VALUE is stored as empty.
class UniqueHandle : public std::unique_ptr<void, HandleCloser> {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : std::unique_ptr<void, HandleCloser>(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
};

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
// Owns a handle of the service control manager or of one of its services.
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
// Memory the system allocated for the caller with LocalAlloc.
template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

}  // namespace mirtal
