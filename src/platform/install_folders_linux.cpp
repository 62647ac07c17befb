#include "platform/install_folders.h"

#include <sys/stat.h>

#include <system_error>

namespace mirtal {

std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool onlyAdministratorCanChange(const std::filesystem::path& resolved) {
  for (std::filesystem::path step = resolved;; step = step.parent_path()) {
    struct stat info {};
    if (::lstat(step.c_str(), &info) != 0) return false;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (step == step.root_path() || !step.has_parent_path()) return true;
  }
}

// Linux file names are case-sensitive: "/OPT" is another folder than "/opt".
bool samePathText(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

std::filesystem::path standardProgramFolder() { return "/opt/mirtalvpn"; }
std::filesystem::path standardExecutableName() { return "mirtalvpn"; }

}  // namespace mirtal
