#include "platform/machine.h"

#include <windows.h>

#include <vector>

#include "platform/values.h"
#include "platform/wide_windows.h"

namespace mirtal {

namespace {

// Read in the 64-bit view: a 32-bit view would find the key redirected and without the value.
constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";

std::wstring computerName(COMPUTER_NAME_FORMAT format) {
  DWORD length = 0;
  GetComputerNameExW(format, nullptr, &length);
  if (length == 0) return {};
  std::wstring name(length, L'\0');
  if (!GetComputerNameExW(format, name.data(), &length)) return {};
  name.resize(length);
  return name;
}

}  // namespace

// The DNS host name, as the network knows the computer; the NetBIOS name where there is none.
std::string hostName() {
  std::wstring name = computerName(ComputerNameDnsHostname);
  if (name.empty()) name = computerName(ComputerNameNetBIOS);
  return utf8FromWide(name).value_or(std::string());
}

std::optional<std::string> machineId() {
  auto key = systemValueStore()->openKey(Hive::localMachine, kCryptographyKey, ValueAccess::read, ValueView::bits64);
  if (!key) return std::nullopt;
  auto guid = (*key)->readString("MachineGuid");
  if (!guid || !*guid || (*guid)->empty()) return std::nullopt;
  return **guid;
}

Result<std::filesystem::path> executablePath() {
  // The call cuts a path that does not fit and says so only through the length it returns.
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail("executable_path: " + windowsErrorText(GetLastError()));
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return fail("executable_path: longer than any Windows path");
    buffer.resize(buffer.size() * 2);
  }
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace mirtal
