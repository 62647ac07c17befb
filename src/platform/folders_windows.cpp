#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <system_error>

#include "platform/known_folder_windows.h"

namespace mirtal {

namespace fs = std::filesystem;

std::optional<fs::path> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<fs::path> folder;
  if (SUCCEEDED(result) && path && *path) folder = fs::path(path);
  CoTaskMemFree(path);  // allocated even when the call fails
  return folder;
}

std::optional<fs::path> userConfigDir() { return knownFolder(FOLDERID_RoamingAppData); }
std::optional<fs::path> userCacheDir() { return knownFolder(FOLDERID_LocalAppData); }
// DPAPI keeps the user's keys itself; this is where any other per-user key would go.
std::optional<fs::path> userKeyDir() { return knownFolder(FOLDERID_LocalAppData); }
std::optional<fs::path> userDesktopDir() { return knownFolder(FOLDERID_Desktop); }
std::optional<fs::path> userProgramsDir() { return knownFolder(FOLDERID_Programs); }

fs::path tempDir() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  // The folder comes with a trailing backslash, which would make it compare unlike itself.
  if (length > 0 && length <= MAX_PATH) return fs::path(std::wstring(buffer, length)).parent_path();
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path(L"C:\\Windows\\Temp") : p;
}

// The Program Files folders of this process, in the order they are asked for.
std::vector<fs::path> protectedRoots() {
  std::vector<fs::path> roots;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86})
    if (auto folder = knownFolder(*id)) roots.push_back(std::move(*folder));
  return roots;
}

}  // namespace mirtal
