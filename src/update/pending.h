#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace mirtal {

// A downloaded and verified update, as pending.json records it.
struct pendingUpdate {
  int VersionCode = 0;
  std::string VersionName;
  std::string Path;    // the downloaded executable
  std::string SHA256;  // from the manifest it was downloaded for

  friend bool operator==(const pendingUpdate&, const pendingUpdate&) = default;
};

// The update folder: "MirtalVPN/update" in the user's local cache folder (the temporary
// folder when that is unknown).
std::filesystem::path updateDir();

// The update folder and its record. A record is usable only while it names a build newer
// than the running one, so the record an older build wrote goes stale the moment the newer
// build runs.
class PendingStore {
 public:
  PendingStore(std::filesystem::path folder, int ownVersionCode);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path pendingPath() const { return folder_ / "pending.json"; }
  int ownVersionCode() const { return ownVersionCode_; }
  bool newer(int versionCode) const { return versionCode > ownVersionCode_; }

  // The record when it is usable, without looking at the file it names.
  std::optional<pendingUpdate> pendingMetadata() const;
  // The record when it is usable and the file it names still has the recorded checksum.
  std::optional<pendingUpdate> loadPending() const;
  // Removes the update folder with everything in it.
  void clearPending() const;
  // Removes the update folder when its record does not parse or is stale; a folder without a
  // record, or with a usable-looking one whose file is gone, is left alone.
  void clearStalePending() const;
  // Writes the record (0644), the folder already made.
  Status recordPending(const pendingUpdate& update) const;

 private:
  std::filesystem::path folder_;
  int ownVersionCode_;
};

}  // namespace mirtal
