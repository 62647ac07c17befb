#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/folders.h"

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

// The desktop as the user's folder list names it: a line XDG_DESKTOP_DIR="$HOME/..." or
// XDG_DESKTOP_DIR="/...". Lines in any other form are not the list's and are skipped.
std::optional<fs::path> listedDesktopDir(const fs::path& home) {
  auto config = userConfigDir();
  if (!config) return std::nullopt;
  std::ifstream list(*config / "user-dirs.dirs");
  constexpr std::string_view prefix = "XDG_DESKTOP_DIR=\"";
  constexpr std::string_view underHome = "$HOME";
  std::optional<fs::path> desktop;
  for (std::string line; std::getline(list, line);) {
    std::string_view text = line;
    if (!text.starts_with(prefix) || !text.ends_with('"')) continue;
    std::string_view value = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (value.starts_with(underHome) &&
        (value.size() == underHome.size() || value[underHome.size()] == '/')) {
      fs::path rest = fs::path(value.substr(underHome.size())).relative_path();
      desktop = rest.empty() ? home : home / rest;
    } else if (value.starts_with('/')) {
      desktop = fs::path(value);
    }
  }
  return desktop;
}

}  // namespace

std::optional<fs::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> userKeyDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> userDesktopDir() {
  auto home = homeDir();
  if (!home) return std::nullopt;
  return listedDesktopDir(*home).value_or(*home / "Desktop");
}

std::optional<fs::path> userProgramsDir() {
  auto data = xdgDir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::nullopt;
  return *data / "applications";
}

fs::path tempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::vector<fs::path> protectedRoots() { return {"/opt", "/usr"}; }

}  // namespace mirtal
