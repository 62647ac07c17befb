#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace mirtal {

// The user's roaming application-data folder (Linux: $XDG_CONFIG_HOME or ~/.config).
std::optional<std::filesystem::path> userConfigDir();
// The user's local cache folder (Linux: $XDG_CACHE_HOME or ~/.cache).
std::optional<std::filesystem::path> userCacheDir();
// Where per-user keys live, apart from the data they protect (Linux: $XDG_DATA_HOME or
// ~/.local/share).
std::optional<std::filesystem::path> userKeyDir();
// The user's desktop and the folder of the user's program menu entries (Linux: the desktop
// named in $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop; $XDG_DATA_HOME/applications).
std::optional<std::filesystem::path> userDesktopDir();
std::optional<std::filesystem::path> userProgramsDir();
std::filesystem::path tempDir();
// The per-user data folder: "MirtalVPN" in the roaming application-data folder (the
// temporary folder when that is unknown), created owner-only if missing.
std::filesystem::path dataDir();

// Root-owned folders that only an administrator can write, in the order they are tried
// (Program Files; /opt and /usr). Ones that cannot be found are left out.
std::vector<std::filesystem::path> protectedRoots();

}  // namespace mirtal
