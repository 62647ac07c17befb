#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// What writeFileAtomic does when a file is already at the path.
enum class IfFileExists {
  replace,  // the new content takes its place
  keep,     // it stays and the call succeeds: of writers racing to create a file, the first wins
};

// Replaces the file's content through a temporary file beside it, flushed to the disk and then
// renamed over the file, so that a crash or a kill at any instant leaves either the old content
// or the new, never a truncated file. The file gets exactly the given permission bits, whatever
// the process's umask.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write,
                       IfFileExists existing = IfFileExists::replace);

// The temporary file of writeFileAtomic is named after the file, this mark and six random
// characters; only a write that was cut short leaves one behind.
inline constexpr std::string_view kWriteInProgressMark = ".writing-";

// Removes the temporary files that interrupted writes left in the folder (not below it). Only
// for a folder that nobody else is writing at the moment: a write in progress would fail.
void removeInterruptedWrites(const std::filesystem::path& folder);

}  // namespace mirtal
