#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_file.h"
#include "platform/unique_handle_windows.h"
#include "platform/wide_windows.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

std::unexpected<LocalFileRefusal> notLocal(const fs::path& path, const std::string& why) {
  return std::unexpected(
      LocalFileRefusal{Error(utf8FromWide(path.native()).value_or("?") + ": " + why), true});
}

// "C:" from "C:\...", or nothing for a UNC path, a device path or a relative one.
std::optional<wchar_t> driveLetter(std::wstring_view path) {
  if (path.size() < 3 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return std::nullopt;
  const wchar_t letter = static_cast<wchar_t>(std::towupper(path[0]));
  if (letter < L'A' || letter > L'Z') return std::nullopt;
  return letter;
}

// The opened file's path with every link resolved, as "\\?\C:\..." (or "\\?\UNC\..." for a
// share), from the handle itself.
std::optional<std::wstring> finalPath(HANDLE file) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD n =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<LocalFile, LocalFileRefusal> LocalFile::open(const fs::path& path) {
  const std::wstring& wide = path.native();
  auto drive = driveLetter(wide);
  if (!path.is_absolute() || !drive) return notLocal(path, "not a path on a drive letter");
  const wchar_t root[] = {*drive, L':', L'\\', 0};
  if (GetDriveTypeW(root) != DRIVE_FIXED) return notLocal(path, "not on a fixed drive");

  // Links are followed to the file itself; its final path then tells where they led. Others
  // may read it meanwhile, no one may write, rename or delete it. A folder opens too (backup
  // semantics), to be refused as no regular file.
  UniqueHandle file(
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file)
    return std::unexpected(LocalFileRefusal{
        Error("open " + utf8FromWide(wide).value_or("?") + ": " + windowsErrorText(GetLastError()))});
  auto resolved = finalPath(file.get());
  constexpr std::wstring_view kLocalPrefix = L"\\\\?\\";
  if (!resolved || !resolved->starts_with(kLocalPrefix)) return notLocal(path, "its final path is unknown");
  auto resolvedDrive = driveLetter(std::wstring_view(*resolved).substr(kLocalPrefix.size()));
  if (resolvedDrive != drive) return notLocal(path, "leads to another volume");

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return std::unexpected(LocalFileRefusal{Error("stat: " + windowsErrorText(GetLastError()))});
  const bool regular =
      GetFileType(file.get()) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return LocalFile(handleValue(file.release()), regular, size);
}

void LocalFile::close() { closeHandle(handle_); }

Result<std::size_t> LocalFile::read(std::span<char> into) {
  DWORD n = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
  if (!ReadFile(asHandle(handle_), into.data(), wanted, &n, nullptr))
    return fail("read: " + windowsErrorText(GetLastError()));
  return static_cast<std::size_t>(n);
}

}  // namespace mirtal
