#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_values.h"
#include "fakes/temp_folder.h"
#include "fakes/temp_home.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using Values = testing::FakeValueStore::Values;

constexpr std::string_view kOurs = "127.0.0.1:10809";

class SystemProxyTest : public ::testing::Test {
 protected:
  testing::TempFolder dir;
  fs::path backupPath = dir.path() / "proxy-backup.json";
  testing::FakeValueStore store;
  SystemProxy proxy{store, backupPath};

  Values& settings() { return store.key(Hive::currentUser, kInternetSettingsKey); }
  ProxyBackup backup() { return decodeProxyBackup(readFile(backupPath).value()).value(); }
};

TEST_F(SystemProxyTest, NothingConfiguredBeforeIsNothingAfter) {
  ASSERT_TRUE(proxy.setSystemProxy(kOurs));
  EXPECT_EQ(settings(), (Values{{"ProxyEnable", 1u},
                                {"ProxyServer", std::string(kOurs)},
                                {"ProxyOverride", std::string(kProxyBypassList)}}));
  EXPECT_EQ(kProxyBypassList.size(), 192u);

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), (Values{{"ProxyEnable", 0u}}));
  EXPECT_FALSE(fs::exists(backupPath));
}

TEST_F(SystemProxyTest, UserSettingsComeBackWithTheirConfigurationScript) {
  settings() = {{"ProxyEnable", 1u},
                {"ProxyServer", std::string("corp:3128")},
                {"ProxyOverride", std::string("*.corp")},
                {"AutoConfigURL", std::string("http://corp/proxy.pac")}};
  Values before = settings();

  ASSERT_TRUE(proxy.setSystemProxy(kOurs));
  EXPECT_FALSE(settings().contains("AutoConfigURL"));
  // Every key is in the file, and only the owner may read it.
  auto saved = nlohmann::json::parse(readFile(backupPath).value());
  for (const char* key : {"ours", "enable", "server", "has_server", "override", "has_override",
                          "auto_config_url", "has_auto_config"})
    EXPECT_TRUE(saved.contains(key)) << key;
  struct stat st {};
  ASSERT_EQ(stat(backupPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), before);
}

TEST_F(SystemProxyTest, HandChangeWhileConnectedIsLeftAlone) {
  ASSERT_TRUE(proxy.setSystemProxy(kOurs));
  settings()["ProxyServer"] = std::string("other:8080");
  Values changed = settings();

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), changed);
  EXPECT_FALSE(fs::exists(backupPath));
}

TEST_F(SystemProxyTest, OursDespiteWhiteSpaceAndLetterCase) {
  ASSERT_TRUE(proxy.setSystemProxy("LocalHost:10809"));
  settings()["ProxyServer"] = std::string(" \tlocalhost:10809 \r\n");

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), (Values{{"ProxyEnable", 0u}}));
}

TEST_F(SystemProxyTest, ProxyLeftByACrashIsUndoneAtTheNextStart) {
  settings() = {{"ProxyEnable", 0u}, {"ProxyServer", std::string("corp:3128")}};
  Values before = settings();
  ASSERT_TRUE(proxy.setSystemProxy(kOurs));

  // The client ends without a restore; the next one starts with only the file and the values.
  SystemProxy nextStart{store, backupPath};
  nextStart.restoreSystemProxy();
  EXPECT_EQ(settings(), before);
}

TEST_F(SystemProxyTest, SecondSwitchKeepsTheUsersFirstSettings) {
  settings() = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("corp:3128")}};
  Values before = settings();
  ASSERT_TRUE(proxy.setSystemProxy(kOurs));

  // The restore cannot open the settings: the copy stays.
  store.refuseOpen = true;
  proxy.restoreSystemProxy();
  ASSERT_TRUE(fs::exists(backupPath));
  store.refuseOpen = false;

  ASSERT_TRUE(proxy.setSystemProxy("127.0.0.1:20000"));
  EXPECT_EQ(backup().Ours, "127.0.0.1:20000");
  EXPECT_EQ(backup().Server, "corp:3128");

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), before);
}

TEST_F(SystemProxyTest, SettingsThatCannotBeOpenedChangeNothing) {
  store.refuseOpen = true;
  EXPECT_FALSE(proxy.setSystemProxy(kOurs));
  EXPECT_FALSE(fs::exists(backupPath));
}

TEST_F(SystemProxyTest, BackupThatCannotBeWrittenChangesNothing) {
  SystemProxy nowhere{store, dir.path() / "missing-folder" / "proxy-backup.json"};
  EXPECT_FALSE(nowhere.setSystemProxy(kOurs));
  EXPECT_TRUE(settings().empty());
}

TEST_F(SystemProxyTest, CorruptBackupIsDroppedWithoutTouchingTheSettings) {
  ASSERT_TRUE(proxy.setSystemProxy(kOurs));
  Values ours = settings();
  for (std::string_view corrupt : {"{\"ours\": ", "[]", "{\"ours\": 5}", "{\"enable\": -1}"}) {
    ASSERT_TRUE(writeFileAtomic(backupPath, corrupt, fs::perms::owner_read | fs::perms::owner_write));
    proxy.restoreSystemProxy();
    EXPECT_EQ(settings(), ours) << corrupt;
    EXPECT_FALSE(fs::exists(backupPath)) << corrupt;
  }
}

TEST_F(SystemProxyTest, RestoreWithoutBackupDoesNothing) {
  settings() = {{"ProxyServer", std::string(kOurs)}};
  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), (Values{{"ProxyServer", std::string(kOurs)}}));
}

TEST(SystemProxyOnThisSystem, SwitchesTheUsersOwnStore) {
  testing::TempHome home;
  auto store = systemValueStore();
  SystemProxy proxy(*store, proxyBackupPath());
  EXPECT_EQ(proxyBackupPath(), home.root() / "config" / "MirtalVPN" / "proxy-backup.json");

  ASSERT_TRUE(proxy.setSystemProxy(kOurs));
  auto settings = store->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::read);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)->readString("ProxyServer").value(), kOurs);
  EXPECT_TRUE(fs::exists(home.root() / "config" / "mirtalvpn-registry" / "Software"));

  proxy.restoreSystemProxy();
  EXPECT_EQ((*settings)->readString("ProxyServer").value(), std::nullopt);
  EXPECT_EQ((*settings)->readNumber("ProxyEnable").value(), 0u);
}

}  // namespace
}  // namespace mirtal
