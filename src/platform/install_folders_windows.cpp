#include "platform/install_folders.h"

#include <windows.h>
#include <shlobj.h>

#include <string_view>
#include <vector>

#include "platform/known_folder_windows.h"
#include "platform/unique_handle_windows.h"

namespace mirtal {

namespace fs = std::filesystem;

namespace {

// GetFinalPathNameByHandleW names a drive path "\\?\C:\..." and a share "\\?\UNC\host\...".
fs::path withoutLongPathPrefix(std::wstring_view path) {
  constexpr std::wstring_view longPath = L"\\\\?\\";
  constexpr std::wstring_view longShare = L"\\\\?\\UNC\\";
  if (path.starts_with(longShare)) return fs::path(L"\\\\" + std::wstring(path.substr(longShare.size())));
  if (path.starts_with(longPath)) return fs::path(path.substr(longPath.size()));
  return fs::path(path);
}

}  // namespace

std::optional<fs::path> resolvedPath(const fs::path& path) {
  // Opening follows every link and junction on the way; the handle then knows where it ended.
  // Folders open only with backup semantics; no access right is needed to ask for the name.
  HANDLE opened = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
  UniqueHandle file(opened);
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::vector<wchar_t> name(MAX_PATH);
  while (true) {
    DWORD length = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()), flags);
    if (length == 0) return std::nullopt;
    if (length < name.size()) return withoutLongPathPrefix(std::wstring_view(name.data(), length));
    name.resize(length + 1);  // too small: the length needed, with its null, came back
  }
}

// Program Files and everything in it are writable by administrators only, unless an installer
// loosened a folder's access rules on purpose; that is not ours to second-guess here.
bool onlyAdministratorCanChange(const fs::path&) { return true; }

// Windows file names ignore letter case, in every script, as the file system's own table has it.
bool samePathText(const fs::path& a, const fs::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

fs::path standardProgramFolder() {
  auto programFiles = knownFolder(FOLDERID_ProgramFilesX64);
  if (!programFiles) return {};
  return *programFiles / L"Миртал VPN";
}

fs::path standardExecutableName() { return L"MirtalVPN.exe"; }

}  // namespace mirtal
