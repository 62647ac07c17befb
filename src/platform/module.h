#pragma once

#include <filesystem>

#include "util/error.h"

namespace mirtal {

// The address of `symbol` in the library at `path`, loading the library first. A library
// loaded here stays loaded for the rest of the process: the ones we load (the window's
// toolkit) cannot be unloaded safely.
Result<void*> moduleSymbol(const std::filesystem::path& path, const char* symbol);

}  // namespace mirtal
