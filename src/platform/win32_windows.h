#pragma once

// What every Win32 file of the platform layer needs: UTF-8 text in and out of the wide API,
// system error messages as error texts, and one owner for each kind of handle.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.h"

namespace mirtal {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "what: <the system's message> (<code>)".
Error windowsError(const std::string& what, DWORD code);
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
