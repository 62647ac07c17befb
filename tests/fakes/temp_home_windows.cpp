#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "fakes/temp_home.h"

namespace mirtal::testing {

namespace {

// Where the user's known folders are kept; the shell reads them from here, as after a move of
// a folder in its properties (Wine has no SHSetKnownFolderPath).
constexpr const wchar_t* kUserShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::optional<std::wstring> readFolder(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kUserShellFolders, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

void writeFolder(const wchar_t* name, const std::optional<std::wstring>& value) {
  if (!value) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, name);
    return;
  }
  RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, name, REG_EXPAND_SZ, value->c_str(),
                  static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
}

}  // namespace

RedirectedUserFolders::RedirectedUserFolders(const std::filesystem::path& root) {
  const struct {
    const wchar_t* name;
    const char* folder;
  } folders[] = {{L"AppData", "config"}, {L"Local AppData", "cache"}};
  for (const auto& folder : folders) {
    restore_.push_back([name = folder.name, old = readFolder(folder.name)] { writeFolder(name, old); });
    const auto path = root / folder.folder;
    std::filesystem::create_directories(path);
    writeFolder(folder.name, path.wstring());
    if (readFolder(folder.name) != path.wstring()) throw std::runtime_error("cannot redirect the user's folders");
  }
}

}  // namespace mirtal::testing
