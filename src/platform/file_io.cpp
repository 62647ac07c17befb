#include "platform/file_io.h"

#include <system_error>

namespace mirtal {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomPart = 6;

bool isInterruptedWrite(const std::string& name) {
  if (name.size() <= kWriteInProgressMark.size() + kRandomPart) return false;
  return name.compare(name.size() - kRandomPart - kWriteInProgressMark.size(), kWriteInProgressMark.size(),
                      kWriteInProgressMark) == 0;
}

}  // namespace

void removeInterruptedWrites(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code entryError;
    if (fs::is_regular_file(entry.symlink_status(entryError)) &&
        isInterruptedWrite(entry.path().filename().string()))
      fs::remove(entry.path(), entryError);
  }
}

}  // namespace mirtal
