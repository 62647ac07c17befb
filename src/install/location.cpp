#include "install/location.h"

#include <system_error>

#include "install/record.h"
#include "platform/folders.h"
#include "platform/install_folders.h"

namespace mirtal {

namespace {

bool startsWithText(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const auto& p = path.native();
  const auto& q = prefix.native();
  return p.size() >= q.size() && samePathText(p.substr(0, q.size()), q);
}

}  // namespace

bool protectedInstallPath(const std::filesystem::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path given = std::filesystem::absolute(path, ec);
  if (ec) return false;
  auto resolved = resolvedPath(given);
  // A link anywhere on the way could be repointed by whoever owns it.
  if (!resolved || !samePath(*resolved, given)) return false;
  for (const auto& folder : protectedRoots()) {
    if (folder.empty()) continue;
    // The separator keeps a sibling such as "/opt-extra" out of "/opt".
    std::filesystem::path inside = cleanedPath(folder) / "";
    // Inside the folder but changeable by a user (unpacked with the archive's owner, say):
    // whoever can swap the program would have the service run theirs.
    if (startsWithText(*resolved, inside)) return onlyAdministratorCanChange(*resolved);
  }
  return false;
}

std::filesystem::path defaultServiceExecutable() {
  std::filesystem::path folder = standardProgramFolder();
  if (folder.empty()) return {};
  return folder / standardExecutableName();
}

}  // namespace mirtal
