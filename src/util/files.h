#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

Result<std::string> readFile(const std::filesystem::path& path);
// The last n bytes of the file (all of it when shorter), without reading the rest: a log may
// have grown large.
Result<std::string> readFileTail(const std::filesystem::path& path, std::size_t n);

// Replaces the file's content through a temporary file and a rename in the same folder, so a
// crash mid-write leaves either the old content or the new, never a truncated file. The file
// gets the given permission bits.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

}  // namespace mirtal
