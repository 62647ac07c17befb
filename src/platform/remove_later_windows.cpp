#include "platform/remove_later.h"

#include <string>

#include "platform/spawn_windows.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {

// cmd.exe does the waiting (ping pauses about a second between echoes) and the removal. The
// folder reaches it in a variable read with delayed expansion, which cmd substitutes after it
// has parsed the command: "&", "%" or "^" in the path stay part of the path. The quotes
// around the value keep a path with blanks one argument of rmdir (no path holds a quote).
void removeFolderLater(const std::filesystem::path& folder, std::chrono::milliseconds delay) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(folder, ec);
  if (ec) return;
  const long long seconds = (std::max<long long>(delay.count(), 0) + 999) / 1000;
  const std::string command =
      "ping -n " + std::to_string(seconds + 1) + " 127.0.0.1 >nul & rmdir /s /q !MIRTAL_REMOVE_FOLDER!";
  // The child must not stand inside the folder it removes, as ours may.
  (void)spawnHidden({"cmd.exe",
                     {"/d", "/v:on", "/s", "/c", command},
                     {{"MIRTAL_REMOVE_FOLDER", "\"" + utf8FromPath(full) + "\""}},
                     full.parent_path(),
                     DiscardOutput{}});
}

}  // namespace mirtal
