#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace mirtal {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// The XDG rule: an absolute path in the variable wins, otherwise the default under home.
std::optional<fs::path> xdgDir(const char* variable, const char* underHome) {
  if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  if (auto home = homeDir()) return *home / underHome;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> userKeyDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

fs::path tempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::vector<fs::path> protectedRoots() { return {"/opt", "/usr"}; }

}  // namespace mirtal
