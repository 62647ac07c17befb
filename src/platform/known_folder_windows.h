#pragma once

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>

namespace mirtal {

// A known folder of the current user (or the machine's, such as Program Files), without
// creating it; nullopt when Windows has none.
std::optional<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id);

}  // namespace mirtal
