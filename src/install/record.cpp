#include "install/record.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "install/location.h"
#include "platform/folders.h"
#include "platform/install_folders.h"
#include "util/utf8.h"
#include "util/version.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSetupKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MirtalVPNSetup";
constexpr std::string_view kInstallLocation = "InstallLocation";
constexpr std::string_view kDisplayVersion = "DisplayVersion";

Result<std::unique_ptr<ValueKey>> openSetupKey(ValueStore& values, ValueAccess access) {
  return values.openKey(Hive::localMachine, kSetupKey, access, ValueView::bits32);
}

std::optional<fs::path> installLocation(const ValueKey& key) {
  auto location = key.readString(kInstallLocation);
  if (!location || !*location) return std::nullopt;
  return pathFromUtf8(**location);
}

}  // namespace

fs::path cleanedPath(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
    normal = normal.parent_path();
  return normal;
}

bool samePath(const fs::path& a, const fs::path& b) { return samePathText(cleanedPath(a), cleanedPath(b)); }

fs::path installedUIPath(ValueStore& values) {
  auto key = openSetupKey(values, ValueAccess::read);
  if (!key) return {};
  auto location = installLocation(**key);
  if (!location || !location->is_absolute()) return {};
  return *location / standardExecutableName();
}

fs::path installedUIPath() { return installedUIPath(*systemValueStore()); }

bool setupUpdateRequired(const fs::path& executable, ValueStore& values) {
  fs::path installed = installedUIPath(values);
  fs::path standard = defaultServiceExecutable();
  // One file serving as both client and service updates itself.
  if (installed.empty() || standard.empty() || samePath(installed, standard)) return false;
  return samePath(executable, installed) || samePath(executable, standard);
}

bool setupUpdateRequired(const fs::path& executable) {
  return setupUpdateRequired(executable, *systemValueStore());
}

void syncInstalledVersion(const fs::path& executable, ValueStore& values) {
  // Read first and open for writing only to write: opening a missing key for writing would
  // create a record of a setup installation that never happened.
  auto key = openSetupKey(values, ValueAccess::read);
  if (!key) return;
  auto location = installLocation(**key);
  if (!location || !samePath(*location, executable.parent_path())) return;
  auto shown = (*key)->readString(kDisplayVersion);
  if (shown && *shown == versionName()) return;
  auto writable = openSetupKey(values, ValueAccess::readWrite);
  if (!writable) return;
  (void)(*writable)->writeString(kDisplayVersion, versionName());
}

void syncInstalledVersion(const fs::path& executable) {
  syncInstalledVersion(executable, *systemValueStore());
}

void removeReplacedExecutable(const fs::path& executable) {
  std::error_code ignored;
  fs::remove(replacedExecutablePath(executable), ignored);
}

fs::path replacedExecutablePath(const fs::path& executable) {
  fs::path old = executable;
  old += ".old";
  return old;
}

fs::path legacyInstallDir() { return userCacheDir().value_or(tempDir()) / "Programs" / "MirtalVPN"; }

}  // namespace mirtal
