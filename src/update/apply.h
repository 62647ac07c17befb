#pragma once

#include <filesystem>
#include <functional>

#include "update/source.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Moves source to target, keeping the old target as target + ".old" until the next start
// deletes it. Where the rename cannot be done the source is copied and then deleted; when
// that fails too the old target is put back and the rename's error returned.
Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies source over target (created or truncated), deleting a partial target on failure.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// What a privileged process needs to take an update from a user's folder.
struct StagingLinks {
  const UpdateSource& source;
  int ownVersionCode;
  // Whether the executable lies where only the administrator can write.
  std::function<bool(const std::filesystem::path&)> protectedTarget;
};

// The only way a privileged process takes a file from the user's update folder: the target
// must be protected, the manifest fetched now must offer a newer build of a sane size, the
// source must be a regular file of that size on a local fixed volume, and the copy made of it
// in the target's folder ("MirtalVPN-update-*.tmp") must have the manifest's checksum. The
// copy's path, or "service_location", "update_not_newer", "manifest_invalid", "update_path",
// "update_size", "update_copy", "update_checksum" or the manifest's or opening's error.
Result<std::filesystem::path> stageVerifiedUpdate(const Context& ctx, const StagingLinks& links,
                                                  const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// Puts the downloaded build in place of the executable: an unprivileged process moves it
// there directly; a privileged one stages and verifies a copy first, and never leaves the
// copy behind.
Status applyPendingUpdate(const Context& ctx, bool elevated, const StagingLinks& links,
                          const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace mirtal
