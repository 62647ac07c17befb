#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Creates or truncates the file and writes data to it. A file that does not exist yet is
// created with the given permission (less what the process's umask takes away); an existing
// file keeps its own.
Status writeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

}  // namespace mirtal
