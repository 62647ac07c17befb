#include "platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/random.h"
#include "platform/wide_windows.h"
#include "platform/unique_handle_windows.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> systemError(const fs::path& path, DWORD code) {
  auto name = utf8FromWide(path.native());
  return fail(name.value_or("?") + ": " + windowsErrorText(code));
}

// Six letters or digits, as the temporary files of the Linux build have them.
Result<std::wstring> randomPart() {
  constexpr std::wstring_view letters = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) return fail(filled.error());
  std::wstring part;
  for (unsigned char b : bytes) part += letters[b % letters.size()];
  return part;
}

// The first free temporary name beside the file, created and opened for writing.
Result<std::pair<fs::path, UniqueHandle>> createTemporary(const fs::path& path, DWORD attributes) {
  auto mark = wideFromUtf8(kWriteInProgressMark);
  if (!mark) return fail(mark.error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto part = randomPart();
    if (!part) return fail(part.error());
    fs::path temp = path.native() + *mark + *part;
    HANDLE opened = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    if (opened != INVALID_HANDLE_VALUE) return std::pair{std::move(temp), UniqueHandle(opened)};
    if (GetLastError() != ERROR_FILE_EXISTS) return systemError(path, GetLastError());
  }
  return systemError(path, ERROR_FILE_EXISTS);
}

bool writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

// Windows files have no permission bits; their access comes from the folder's rules, and the
// bits can say only whether the file may be written at all: the read-only attribute.
Status writeFileAtomic(const fs::path& path, std::string_view data, fs::perms perms, IfFileExists existing) {
  const DWORD attributes =
      (perms & fs::perms::owner_write) == fs::perms::none ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  auto temporary = createTemporary(path, attributes);
  if (!temporary) return fail(temporary.error());
  auto& [temp, file] = *temporary;
  auto discard = [&] {
    file.reset();
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(temp.c_str());
  };
  if (!writeAll(file.get(), data) || !FlushFileBuffers(file.get())) {
    DWORD code = GetLastError();
    discard();
    return systemError(path, code);
  }
  file.reset();
  // Without MOVEFILE_REPLACE_EXISTING the move never takes the place of a file already there.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == IfFileExists::replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(temp.c_str(), path.c_str(), flags)) return {};
  DWORD code = GetLastError();
  discard();
  if (existing == IfFileExists::keep && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) return {};
  return systemError(path, code);
}

}  // namespace mirtal
