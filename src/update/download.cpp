#include "update/download.h"

#include "util/utf8.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kAttemptWaitStep{20'000};

// One attempt: download into the ".part" file, verify, move to the target, record.
Result<pendingUpdate> attemptDownload(const Context& ctx, const UpdateSource& source,
                                      const PendingStore& store, const Manifest& manifest,
                                      const fs::path& target) {
  fs::path part = target;
  part += ".part";
  auto sum = source.downloadFile(ctx, manifest.URL, part);
  if (!sum) return fail(sum.error());
  std::error_code ec;
  if (*sum != manifest.SHA256) {
    fs::remove(part, ec);
    return fail("update_checksum");
  }
  fs::remove(target, ec);
  fs::rename(part, target, ec);
  if (ec) return fail("rename " + part.string() + ": " + ec.message());
  // It is to run as the program: readable and executable by everyone, as the one it replaces.
  using fs::perms;
  fs::permissions(
      target,
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  pendingUpdate record{manifest.VersionCode, manifest.VersionName, utf8FromPath(target), manifest.SHA256};
  if (auto written = store.recordPending(record); !written) return fail(written.error());
  return record;
}

}  // namespace

AttemptWait sleepingWait() {
  return [](const Context& ctx, std::chrono::milliseconds time) { return ctx.sleepFor(time); };
}

Result<pendingUpdate> downloadUpdate(const Context& ctx, const UpdateSource& source,
                                     const PendingStore& store, const Manifest& manifest,
                                     const AttemptWait& wait) {
  if (auto held = store.loadPending(); held && held->VersionCode >= manifest.VersionCode) return *held;
  std::error_code ec;
  fs::create_directories(store.folder(), ec);
  if (ec) return fail("mkdir " + store.folder().string() + ": " + ec.message());
  const fs::path target = store.folder() / ("MirtalVPN-" + std::to_string(manifest.VersionCode) + ".exe");
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0 && !wait(ctx, attempt * kAttemptWaitStep)) return fail(ctx.err().value_or(last));
    auto record = attemptDownload(ctx, source, store, manifest, target);
    if (record) return record;
    last = record.error();
  }
  return fail(last);
}

}  // namespace mirtal
