#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The whole content of a file; the error text is the system's message with the path.
Result<std::string> readFile(const std::filesystem::path& path);

// Creates or truncates the file and writes data to it. A file that does not exist yet is
// created with the given permission (less what the process's umask takes away); an existing
// file keeps its own.
Status writeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

}  // namespace mirtal
