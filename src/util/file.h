#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

Result<std::string> readFile(const std::filesystem::path& path);

// Replaces the file whole: the data goes to a temporary file beside it, which is given the
// permissions and then renamed over the old one, so a crash never leaves half a file.
Status replaceFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms);

}  // namespace mirtal
