#pragma once

#include <filesystem>

namespace mirtal {

// Whether path lies inside a folder that only the administrator can change (Windows: the
// Program Files folders; Linux: /opt and /usr, with the file and every folder on the way owned
// by root and writable by no one else), reached without any link on the way: the service runs
// only from such a place, so no ordinary user can swap the program it starts.
bool protectedInstallPath(const std::filesystem::path& path);

// Where the service executable of a standard installation lives.
std::filesystem::path defaultServiceExecutable();

}  // namespace mirtal
