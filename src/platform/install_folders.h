#pragma once

#include <filesystem>
#include <optional>

namespace mirtal {

// The path with every symbolic link and junction on the way resolved; nullopt when it does not
// exist or cannot be resolved (Linux: realpath; Windows: the final path of the opened file).
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path);

// Whether no one but the administrator can change the file at this resolved path, nor any
// folder on the way to it (Linux: each is owned by root and writable by no group or others;
// Windows: the protected folders' own access rules already say so).
bool onlyAdministratorCanChange(const std::filesystem::path& resolved);

// Whether two cleaned paths name the same place by the system's rules for letter case.
bool samePathText(const std::filesystem::path& a, const std::filesystem::path& b);

// The standard installation's program folder (Windows: "Миртал VPN" under Program Files;
// Linux: /opt/mirtalvpn) and the executable's file name in it; empty when unknown.
std::filesystem::path standardProgramFolder();
std::filesystem::path standardExecutableName();

}  // namespace mirtal
