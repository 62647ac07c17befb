#include "platform/module.h"

#include <windows.h>

#include <string>

#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {

Result<void*> moduleSymbol(const std::filesystem::path& path, const char* symbol) {
  if (path.empty()) return fail("module: no file named");
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return fail("module: " + utf8FromPath(path) + ": " + ec.message());
  // The libraries it needs come from its own folder and the system's, never from the current
  // folder, where anybody may have put a library of that name.
  HMODULE library = LoadLibraryExW(full.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) return fail("module: " + utf8FromPath(full) + ": " + windowsErrorText(GetLastError()));
  auto address = reinterpret_cast<void*>(GetProcAddress(library, symbol));
  if (!address) {
    FreeLibrary(library);
    return fail("module: " + utf8FromPath(full) + " has no " + symbol);
  }
  return address;
}

}  // namespace mirtal
