#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal {

// How long a restarted process waits for the one it replaces.
inline constexpr std::chrono::milliseconds kPredecessorWait{15'000};

// What a restarted client is given: "--wait-pid" and the id of the process it replaces, and
// "--connect" when it is to connect again.
std::vector<std::string> restartArguments(int pid, bool connect);

// Starts the executable again with "--wait-pid" and this process's id (and "--connect" when
// asked), in the executable's folder, and does not wait for it. The error of starting it.
Status relaunch(const std::filesystem::path& executable, bool connect);

// Waits for the process a restart came from to end, at most the limit; at once for an id of 0
// or below, or one that has ended already.
void waitForPID(int pid, std::chrono::milliseconds limit = kPredecessorWait);

}  // namespace mirtal
