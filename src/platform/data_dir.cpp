#include <system_error>

#include "platform/folders.h"

namespace mirtal {

namespace fs = std::filesystem;

fs::path dataDir() {
  fs::path dir = userConfigDir().value_or(tempDir()) / "MirtalVPN";
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

}  // namespace mirtal
