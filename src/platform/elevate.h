#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace mirtal {

// Starts executable with the arguments as the administrator, asking the user to approve
// (Windows: the "runas" prompt; Linux: pkexec), and waits at most wait for it to end (zero:
// not at all). False when the user declined or it could not start; the child's exit code is
// not looked at.
bool runElevated(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 std::chrono::milliseconds wait);

}  // namespace mirtal
