#include "platform/install_folders.h"

namespace mirtal {

std::vector<std::filesystem::path> protectedInstallFolders() { return {"/opt", "/usr"}; }

// Linux file names are case-sensitive: "/OPT" is another folder than "/opt".
bool samePathText(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native();
}

std::filesystem::path standardProgramFolder() { return "/opt/mirtalvpn"; }
std::filesystem::path standardExecutableName() { return "mirtalvpn"; }

}  // namespace mirtal
