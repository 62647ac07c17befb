#include "sysproxy/sysproxy.h"
#include "unit/sysproxy/our_proxy.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <variant>

#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
// The child run that switches the proxy and waits to be killed reads these.
constexpr const char* kChildBackup = "MIRTAL_TEST_PROXY_BACKUP";
constexpr const char* kChildSwitched = "MIRTAL_TEST_PROXY_SWITCHED";

// The four values as the registry holds them, read past the values store: a number must be a
// REG_DWORD and a text a REG_SZ, as the programs that read these settings expect.
using RawValue = std::variant<DWORD, std::wstring>;
using RawSettings = std::map<std::wstring, RawValue>;

RawSettings readSettings() {
  RawSettings settings;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return settings;
  for (const wchar_t* name : kNames) {
    BYTE data[2048];
    DWORD type = 0, bytes = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, data, &bytes) != ERROR_SUCCESS) continue;
    if (type == REG_DWORD)
      settings[name] = *reinterpret_cast<DWORD*>(data);
    else if (type == REG_SZ)
      settings[name] = std::wstring(reinterpret_cast<wchar_t*>(data));
    else
      settings[name] = L"<type " + std::to_wstring(type) + L">";
  }
  RegCloseKey(key);
  return settings;
}

void writeSettings(const RawSettings& settings) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const wchar_t* name : kNames) RegDeleteValueW(key, name);
  for (const auto& [name, value] : settings) {
    if (auto* number = std::get_if<DWORD>(&value))
      RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(number), sizeof *number);
    else
      RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(std::get<std::wstring>(value).c_str()),
                     static_cast<DWORD>((std::get<std::wstring>(value).size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

std::string describe(const RawSettings& settings) {
  std::wstring text;
  for (const auto& [name, value] : settings) {
    text += name + L"=";
    if (auto* number = std::get_if<DWORD>(&value))
      text += std::to_wstring(*number);
    else
      text += L"\"" + std::get<std::wstring>(value) + L"\"";
    text += L" ";
  }
  return utf8FromWide(text).value_or("?");
}

const RawSettings kNothingConfigured = {};
const RawSettings kNothingConfiguredAfter = {{L"ProxyEnable", DWORD{0}}};
const RawSettings kCorporate = {{L"ProxyEnable", DWORD{1}},
                                {L"ProxyServer", L"corp:3128"},
                                {L"ProxyOverride", L"*.corp;<local>"},
                                {L"AutoConfigURL", L"http://corp/proxy.pac"}};

// Tests run in processes of their own, side by side: one at a time may use the settings.
class SettingsLock {
 public:
  SettingsLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\mirtal-test-internet-settings")) {
    if (mutex_) WaitForSingleObject(mutex_, INFINITE);  // an abandoned lock is ours too
  }
  ~SettingsLock() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  HANDLE mutex_;
};

// The user's real Internet Settings are put back whatever the test does to them.
class SystemProxyOnWindows : public ::testing::Test {
 protected:
  SettingsLock lock;
  const RawSettings usersOwn = readSettings();
  ~SystemProxyOnWindows() override { writeSettings(usersOwn); }

  testing::TempFolder dir;
  const fs::path backup = dir / "proxy-backup.json";
  std::unique_ptr<ValueStore> registry = systemValueStore();
};

TEST_F(SystemProxyOnWindows, SwitchesTheRegistryAndPutsTheUsersSettingsBack) {
  struct Case {
    const char* name;
    RawSettings before, after;
  } cases[] = {{"nothing configured", kNothingConfigured, kNothingConfiguredAfter},
               {"a proxy and a configuration script", kCorporate, kCorporate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSettings(c.before);
    SystemProxy proxy(*registry, backup);
    ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));
    const RawSettings switched = {{L"ProxyEnable", DWORD{1}},
                                  {L"ProxyServer", L"127.0.0.1:10809"},
                                  {L"ProxyOverride", wideFromUtf8(kProxyBypassList).value()}};
    EXPECT_EQ(readSettings(), switched) << describe(readSettings());
    EXPECT_TRUE(fs::exists(backup));

    proxy.restoreSystemProxy();
    EXPECT_EQ(readSettings(), c.after) << describe(readSettings());
    EXPECT_FALSE(fs::exists(backup));
  }
}

// Not run by itself: the child of the test below, which switches and waits to be killed.
TEST(SystemProxyChild, DISABLED_SwitchesAndWaitsToBeKilled) {
  const char* backup = std::getenv(kChildBackup);
  const char* switched = std::getenv(kChildSwitched);
  if (!backup || !switched) GTEST_SKIP() << "run only by KilledClientsProxyIsUndoneAtTheNextStart";
  auto registry = systemValueStore();
  ASSERT_TRUE(SystemProxy(*registry, pathFromUtf8(backup)).setSystemProxy(testing::kOurProxy));
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wideFromUtf8(switched).value().c_str());
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  Sleep(INFINITE);
}

TEST_F(SystemProxyOnWindows, KilledClientsProxyIsUndoneAtTheNextStart) {
  writeSettings(kCorporate);
  const std::wstring eventName = L"Local\\mirtal-test-proxy-switched-" + std::to_wstring(GetCurrentProcessId());
  HANDLE switched = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(switched, nullptr);
  testing::ScopedEnv env;
  env.set(kChildBackup, utf8FromWide(backup.native()).value());
  env.set(kChildSwitched, utf8FromWide(eventName).value());

  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) +
                         L"\" --gtest_also_run_disabled_tests --gtest_filter=SystemProxyChild.*";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &child));
  // Whichever comes first: the switch, or the child's end without it.
  HANDLE waits[] = {switched, child.hProcess};
  DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 120000);
  TerminateProcess(child.hProcess, 9);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  CloseHandle(switched);
  ASSERT_EQ(woke, WAIT_OBJECT_0) << "the child ended or hung before switching the proxy";

  EXPECT_EQ(std::get<std::wstring>(readSettings().at(L"ProxyServer")), L"127.0.0.1:10809");
  ASSERT_TRUE(fs::exists(backup));

  // The next start of the client begins with the restore.
  SystemProxy(*registry, backup).restoreSystemProxy();
  EXPECT_EQ(readSettings(), kCorporate) << describe(readSettings());
  EXPECT_FALSE(fs::exists(backup));
}

TEST(ProxyChangeNotice, ReachesWinInet) {
  // WinINet answers nothing to the notice; what can be seen is that it is loaded from the
  // system folder and that the call returns.
  notifyProxyChanged();
  HMODULE wininet = GetModuleHandleW(L"wininet.dll");
  ASSERT_NE(wininet, nullptr);
  wchar_t loaded[MAX_PATH], system[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(wininet, loaded, MAX_PATH), 0u);
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  EXPECT_EQ(_wcsicmp(fs::path(loaded).parent_path().c_str(), system), 0) << fs::path(loaded);
}

}  // namespace
}  // namespace mirtal
