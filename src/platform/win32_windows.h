#pragma once

// What the Win32 files of the platform layer share: system errors as error values, the
// owners of the service manager's handles and of memory the system allocated, and hidden
// windows.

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

// A top-level window of a class of its own, never shown, through which what the system tells
// a program's windows (the end of the session, the taskbar's restart) reaches procedure, with
// self as the creation parameter; a message-only window would miss such broadcasts. Null where
// the system has no desktop for it.
inline HWND createHiddenWindow(const wchar_t* className, WNDPROC procedure, void* self) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = ::GetModuleHandleW(nullptr);
  windowClass.lpszClassName = className;
  ::RegisterClassExW(&windowClass);  // already there for a second window in this process
  return ::CreateWindowExW(0, className, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           ::GetModuleHandleW(nullptr), self);
}

}  // namespace mirtal
