#pragma once

#include <chrono>
#include <filesystem>

namespace mirtal {

// Starts, without waiting, a hidden detached process that deletes the folder with
// everything in it after the delay, by when the caller (which may run from inside it) has
// ended. The folder reaches that process as a separate argument, never as part of a command
// text. Errors are ignored.
void removeFolderLater(const std::filesystem::path& folder, std::chrono::milliseconds delay);

}  // namespace mirtal
