#include <string>
#include <system_error>

#include "platform/folders.h"
#include "platform/shortcuts.h"

namespace mirtal {

void removeShortcuts(std::string_view name) {
  const std::string entry = std::string(name) + ".desktop";
  for (const auto& folder : {userDesktopDir(), userProgramsDir()}) {
    if (!folder || folder->empty()) continue;
    std::error_code ignored;
    std::filesystem::remove(*folder / entry, ignored);
  }
}

}  // namespace mirtal
