#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal::devservice {

// Starts a Linux program (a path such as "Z:/usr/bin/python3") from the Windows build under
// Wine, which runs it natively, with its output where ours goes. Wine hands back no handle
// for it: it can be neither waited for nor ended, so it must end by itself.
Status startLinuxProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDir);

}  // namespace mirtal::devservice
