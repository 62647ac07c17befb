#include "update/pending.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/folders.h"
#include "update/checksum.h"
#include "update/json_fields.h"
#include "util/files.h"
#include "util/jsonread.h"
#include "util/utf8.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// Only this much of pending.json is read for validation.
constexpr std::size_t kRecordReadLimit = 16 * 1024;

std::optional<pendingUpdate> parseRecord(std::string_view text) {
  auto json = readJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  pendingUpdate r;
  if (!readIntegerField(*json, "version_code", r.VersionCode) ||
      !readStringField(*json, "version_name", r.VersionName) || !readStringField(*json, "path", r.Path) ||
      !readStringField(*json, "sha256", r.SHA256))
    return std::nullopt;
  return r;
}

std::optional<std::string> readStart(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

fs::path updateDir() { return userCacheDir().value_or(tempDir()) / "MirtalVPN" / "update"; }

PendingStore::PendingStore(fs::path folder, int ownVersionCode)
    : folder_(std::move(folder)), ownVersionCode_(ownVersionCode) {}

std::optional<pendingUpdate> PendingStore::pendingMetadata() const {
  auto text = readStart(pendingPath(), kRecordReadLimit);
  if (!text) return std::nullopt;
  auto record = parseRecord(*text);
  if (!record || !newer(record->VersionCode) || record->Path.empty()) return std::nullopt;
  return record;
}

std::optional<pendingUpdate> PendingStore::loadPending() const {
  auto record = pendingMetadata();
  if (!record) return std::nullopt;
  auto sum = fileSHA256(pathFromUtf8(record->Path));
  if (!sum || *sum != record->SHA256) return std::nullopt;
  return record;
}

void PendingStore::clearPending() const {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void PendingStore::clearStalePending() const {
  auto text = readFile(pendingPath());
  if (!text) return;
  auto record = parseRecord(*text);
  if (!record || !newer(record->VersionCode)) clearPending();
}

Status PendingStore::recordPending(const pendingUpdate& update) const {
  const nlohmann::ordered_json record = {{"version_code", update.VersionCode},
                                         {"version_name", update.VersionName},
                                         {"path", update.Path},
                                         {"sha256", update.SHA256}};
  using fs::perms;
  return writeFileAtomic(pendingPath(), record.dump(),
                         perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
}

}  // namespace mirtal
