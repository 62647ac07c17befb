#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Creates or truncates the file and writes data to it. A file that does not exist yet is
// created with the given permission (less what the process's umask takes away); an existing
// file keeps its own.
Status writeFile(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);

// Replaces the file's content through a temporary file beside it, flushed to the disk and then
// renamed over the file, so that a crash or a kill at any instant leaves either the old content
// or the new, never a truncated file. The file gets the given permission bits.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

// The temporary file of writeFileAtomic is named after the file, this mark and six random
// characters; only a write that was cut short leaves one behind.
inline constexpr std::string_view kWriteInProgressMark = ".writing-";

// Removes the temporary files that interrupted writes left in the folder (not below it). Only
// for a folder that nobody else is writing at the moment: a write in progress would fail.
void removeInterruptedWrites(const std::filesystem::path& folder);

}  // namespace mirtal
