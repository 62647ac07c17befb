#include "install/uninstall.h"

#include <system_error>

#include "install/record.h"
#include "platform/folders.h"
#include "platform/remove_later.h"
#include "platform/shortcuts.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MirtalVPN";
constexpr const char* kProductName = "Миртал VPN";

void removeTree(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

void uninstall(ValueStore& values, const ShowMessage& show, std::chrono::milliseconds legacyRemovalDelay) {
  removeShortcuts(kProductName);
  (void)values.deleteKey(Hive::currentUser, kLegacyUninstallKey);
  if (auto cache = userCacheDir()) removeTree(*cache / "MirtalVPN");
  removeTree(dataDir());
  // The legacy folder may hold the very executable running this, so it goes once we are gone;
  // with no such folder there is nothing to wait for.
  fs::path legacy = legacyInstallDir();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(legacy, ec)) || ec) removeFolderLater(legacy, legacyRemovalDelay);
  show(kProductName, "Миртал VPN удалён с компьютера.");
}

}  // namespace mirtal
