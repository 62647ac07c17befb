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

}  // namespace mirtal
