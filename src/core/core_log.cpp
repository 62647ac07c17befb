#include "core/core_log.h"

#include <algorithm>
#include <system_error>

#include "platform/file_io.h"
#include "util/files.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// Readable by anyone, as a log is; written only by the one who starts the core, because its
// end is shown to the user as the reason the core failed.
constexpr auto logMode = static_cast<fs::perms>(0644);

}  // namespace

fs::path olderLogPath(const fs::path& log) {
  fs::path older = log;
  older += ".1";
  return older;
}

std::string readLogTail(const fs::path& log, std::size_t n) {
  std::string newest = readFileTail(log, n).value_or(std::string());
  if (newest.size() >= n) return newest;
  return readFileTail(olderLogPath(log), n - newest.size()).value_or(std::string()) + newest;
}

// A cap of nothing would leave no room for a single byte.
CoreLog::CoreLog(fs::path path, std::size_t cap)
    : path_(std::move(path)), cap_(std::max<std::size_t>(cap, 1)) {}

Status CoreLog::begin() {
  std::error_code ignored;
  fs::remove(olderLogPath(path_), ignored);
  return openFresh();
}

Status CoreLog::openFresh() {
  file_.close();
  size_ = 0;
  // Made through writeFileAtomic for its exact permission; should that fail, a file that can
  // still be emptied in place serves as well.
  auto made = writeFileAtomic(path_, "", logMode);
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (file_) return {};
  return made ? fail(path_.string() + ": cannot open for writing") : made;
}

void CoreLog::append(std::string_view output) {
  if (!file_.is_open()) return;
  while (!output.empty()) {
    if (size_ > 0 && size_ + output.size() > cap_) rotate();
    // Only output larger than the whole cap is cut, so lines mostly stay whole.
    std::size_t take = std::min(output.size(), cap_);
    file_.write(output.data(), static_cast<std::streamsize>(take));
    file_.flush();
    // A failed write (a full disk) loses this output but not the log: the next one tries again.
    file_.clear();
    size_ += take;
    output.remove_prefix(take);
  }
}

void CoreLog::rotate() {
  std::lock_guard lock(moving_);
  file_.close();
  std::error_code ignored;
  fs::rename(path_, olderLogPath(path_), ignored);
  // When the file cannot be moved aside it is emptied in place: the older part is lost, but
  // the cap holds.
  (void)openFresh();
}

std::string CoreLog::tail(std::size_t n) {
  std::lock_guard lock(moving_);
  return readLogTail(path_, n);
}

}  // namespace mirtal
