#pragma once

// What the Win32 files of the platform layer share: system errors as error values, and the
// owners of the service manager's handles and of memory the system allocated.

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"
#include "util/error.h"

namespace mirtal {

// "what: <the system's message> (<code>)".
inline Error windowsError(const std::string& what, DWORD code) { return Error(what + ": " + windowsErrorText(code)); }
inline Error lastWindowsError(const std::string& what) { return windowsError(what, ::GetLastError()); }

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
