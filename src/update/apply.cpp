#include "update/apply.h"

#include <array>

#include "install/record.h"
#include "platform/local_file.h"
#include "platform/random.h"
#include "update/checksum.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// A fresh name in the folder: "MirtalVPN-update-" and twelve random letters and digits.
Result<fs::path> stagedName(const fs::path& folder) {
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 12> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) return fail(filled.error());
  std::string name = "MirtalVPN-update-";
  for (unsigned char b : bytes) name += kLetters[b % kLetters.size()];
  return folder / (name + ".tmp");
}

// What was copied out of the open file: the count and the SHA-256 of the copy.
struct Copied {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Copies at most limit bytes of the open file into the new file at path.
Result<Copied> copyOut(LocalFile& from, const fs::path& path, std::uint64_t limit) {
  HashedFileWriter out(path);
  std::array<char, 64 * 1024> block;
  Copied copied;
  while (copied.bytes < limit) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - copied.bytes));
    auto n = from.read(std::span(block.data(), wanted));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (!out.write(std::string_view(block.data(), *n))) break;  // finish() names the error
    copied.bytes += *n;
  }
  auto sum = out.finish();
  if (!sum) return fail(sum.error());
  copied.sha256 = std::move(*sum);
  return copied;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

Status copyFile(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (!ec) return {};
  removeQuietly(target);
  return fail("copy " + source.string() + " " + target.string() + ": " + ec.message());
}

Status replaceFile(const fs::path& source, const fs::path& target) {
  const fs::path old = replacedExecutablePath(target);
  removeQuietly(old);
  std::error_code ec;
  const bool hadTarget = fs::exists(target, ec);
  if (hadTarget) {
    fs::rename(target, old, ec);
    if (ec) return fail("rename " + target.string() + ": " + ec.message());
  }
  fs::rename(source, target, ec);
  if (!ec) return {};
  const Error renameError("rename " + source.string() + ": " + ec.message());
  if (!copyFile(source, target)) {
    std::error_code ignored;
    if (hadTarget) fs::rename(old, target, ignored);
    return fail(renameError);
  }
  removeQuietly(source);
  return {};
}

Result<fs::path> stageVerifiedUpdate(const Context& ctx, const StagingLinks& links, const fs::path& source,
                                     const fs::path& target) {
  if (!links.protectedTarget(target)) return fail("service_location");
  auto manifest = links.source.fetchManifest(ctx);
  if (!manifest) return fail(manifest.error());
  if (manifest->VersionCode <= links.ownVersionCode) return fail("update_not_newer");
  if (manifest->Size < 1 || manifest->Size > kUpdateSizeLimit) return fail("manifest_invalid");
  const auto size = static_cast<std::uint64_t>(manifest->Size);

  auto file = LocalFile::open(source);
  if (!file && file.error().notLocal) return fail("update_path");
  if (!file) return fail(file.error().error);
  if (!file->regular() || file->size() != size) return fail("update_size");

  auto staged = stagedName(target.parent_path());
  if (!staged) return fail(staged.error());
  // The bytes copied are what counts: a file that grew or shrank since it was opened fails.
  auto copied = copyOut(*file, *staged, size + 1);
  if (!copied || copied->bytes != size) {
    removeQuietly(*staged);
    return fail("update_copy");
  }
  // Only the copy in the protected folder is out of the user's reach: it alone is verified,
  // by the bytes that went into it.
  if (copied->sha256 != manifest->SHA256) {
    removeQuietly(*staged);
    return fail("update_checksum");
  }
  std::error_code ec;
  using fs::perms;
  fs::permissions(
      *staged,
      perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec, ec);
  return *staged;
}

Status applyPendingUpdate(const Context& ctx, bool elevated, const StagingLinks& links,
                          const fs::path& source, const fs::path& target) {
  if (!elevated) return replaceFile(source, target);
  auto staged = stageVerifiedUpdate(ctx, links, source, target);
  if (!staged) return fail(staged.error());
  auto replaced = replaceFile(*staged, target);
  removeQuietly(*staged);
  return replaced;
}

}  // namespace mirtal
