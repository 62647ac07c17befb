#pragma once

// Handing a program or an address to the Windows shell, which picks what runs it.

#include <string>

#include "platform/unique_handle_windows.h"
#include "util/error.h"

namespace mirtal {

struct ShellRequest {
  const wchar_t* verb;      // "open", "runas"
  std::wstring file;        // a program or an address
  std::wstring parameters;  // for a program; quoted as the C runtime reads them
  int show;                 // SW_HIDE, SW_SHOWNORMAL
};

// Runs the request and returns the started process's handle: empty when the shell handed
// the request to a program that was already running. A declined prompt is an error too.
Result<UniqueHandle> shellExecute(const ShellRequest& request);

}  // namespace mirtal
