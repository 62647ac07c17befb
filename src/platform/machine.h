#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace mirtal {

// The computer's name; empty when it cannot be read.
std::string hostName();
// A stable identifier of this installation of the operating system (Windows: MachineGuid;
// Linux: /etc/machine-id); nullopt when missing or empty.
std::optional<std::string> machineId();
// The full path of the running executable.
Result<std::filesystem::path> executablePath();
// Whether the process runs with administrator (root) rights.
bool isElevated();

}  // namespace mirtal
