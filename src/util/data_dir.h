#pragma once

#include <filesystem>

namespace mirtal {

// The per-user data folder "MirtalVPN" in the roaming configuration folder (the temporary
// folder when that is unknown): the session record and the proxy backup live there.
// Created, owner-only, on every call; a failure to create it shows up when a file in it is
// written.
std::filesystem::path dataDir();

}  // namespace mirtal
