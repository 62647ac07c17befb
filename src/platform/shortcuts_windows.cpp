#include <windows.h>

#include <string>

#include "platform/folders.h"
#include "platform/shortcuts.h"
#include "platform/wide_windows.h"

namespace mirtal {

void removeShortcuts(std::string_view name) {
  auto entry = wideFromUtf8(name);
  if (!entry) return;
  *entry += L".lnk";
  for (const auto& folder : {userDesktopDir(), userProgramsDir()}) {
    if (!folder || folder->empty()) continue;
    DeleteFileW((*folder / *entry).c_str());
  }
}

}  // namespace mirtal
