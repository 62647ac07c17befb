#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace mirtal {

// The SHA-256 of the file's whole content as 64 lower-case hexadecimal characters, read in
// blocks so that memory does not grow with the file.
Result<std::string> fileSHA256(const std::filesystem::path& path);

}  // namespace mirtal
