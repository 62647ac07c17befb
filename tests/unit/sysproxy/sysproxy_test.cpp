#include "sysproxy/sysproxy.h"
#include "unit/sysproxy/our_proxy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_values.h"
#include "fakes/spoiled_json.h"
#include "fakes/tcp_listener.h"
#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using Values = testing::FakeValueStore::Values;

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
  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));
  EXPECT_EQ(settings(), (Values{{"ProxyEnable", 1u},
                                {"ProxyServer", std::string(testing::kOurProxy)},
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

  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));
  EXPECT_FALSE(settings().contains("AutoConfigURL"));
  // Every key is in the file.
  auto saved = nlohmann::json::parse(readFile(backupPath).value());
  for (const char* key : {"ours", "enable", "server", "has_server", "override", "has_override",
                          "auto_config_url", "has_auto_config"})
    EXPECT_TRUE(saved.contains(key)) << key;

  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), before);
}

TEST_F(SystemProxyTest, HandChangeWhileConnectedIsLeftAlone) {
  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));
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
  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));

  // The client ends without a restore; the next one starts with only the file and the values.
  SystemProxy nextStart{store, backupPath};
  nextStart.restoreSystemProxy();
  EXPECT_EQ(settings(), before);
}

TEST_F(SystemProxyTest, SecondSwitchKeepsTheUsersFirstSettings) {
  settings() = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("corp:3128")}};
  Values before = settings();
  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));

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
  EXPECT_FALSE(proxy.setSystemProxy(testing::kOurProxy));
  EXPECT_FALSE(fs::exists(backupPath));
}

TEST_F(SystemProxyTest, BackupThatCannotBeWrittenChangesNothing) {
  SystemProxy nowhere{store, dir.path() / "missing-folder" / "proxy-backup.json"};
  EXPECT_FALSE(nowhere.setSystemProxy(testing::kOurProxy));
  EXPECT_TRUE(settings().empty());
}

// A process killed after any number of value writes, in the switch or in the restore that
// follows it, leaves the copy or the user's settings fully back; the next start finishes.
TEST_F(SystemProxyTest, CutShortAfterAnyWriteTheNextStartBringsTheUserSettingsBack) {
  // "after" is what a restore writes back; a switch cut short before its first write leaves
  // "before" itself, which is the same to the user.
  struct Case {
    const char* name;
    Values before;
    Values after;
  };
  const Case cases[] = {
      {"a proxy and a configuration script",
       {{"ProxyEnable", 1u},
        {"ProxyServer", std::string("corp:3128")},
        {"ProxyOverride", std::string("*.corp")},
        {"AutoConfigURL", std::string("http://corp/proxy.pac")}},
       {{"ProxyEnable", 1u},
        {"ProxyServer", std::string("corp:3128")},
        {"ProxyOverride", std::string("*.corp")},
        {"AutoConfigURL", std::string("http://corp/proxy.pac")}}},
      {"nothing configured", {}, {{"ProxyEnable", 0u}}},
  };
  for (const auto& c : cases) {
    for (int writes = 0;; ++writes) {
      SCOPED_TRACE(std::string(c.name) + ", cut short after " + std::to_string(writes) + " writes");
      fs::remove(backupPath);
      settings() = c.before;
      store.writesLeft = writes;
      (void)proxy.setSystemProxy(testing::kOurProxy);
      proxy.restoreSystemProxy();
      const bool ranToTheEnd = *store.writesLeft > 0;
      store.writesLeft.reset();
      auto usersOwn = [&] { return settings() == c.before || settings() == c.after; };
      EXPECT_TRUE(fs::exists(backupPath) || usersOwn());

      SystemProxy(store, backupPath).restoreSystemProxy();
      EXPECT_TRUE(usersOwn());
      EXPECT_FALSE(fs::exists(backupPath));
      if (ranToTheEnd) break;
    }
  }
}

// A copy that cannot be used is set aside, not deleted, and our proxy left in force by the run
// that wrote it, its core gone, is switched off instead of pointing the user at a dead port.
TEST_F(SystemProxyTest, DamagedBackupIsSetAsideAndOurDeadProxySwitchedOff) {
  testing::TcpListener gone(testing::TcpListener::Behaviour::refuse);
  const std::string ours = "127.0.0.1:" + std::to_string(gone.port());
  const fs::path aside = backupPath.string() + ".damaged";
  const std::string noMark =
      R"({"ours":"","enable":1,"server":"","has_server":false,"override":"","has_override":false,)"
      R"("auto_config_url":"","has_auto_config":false})";
  // A whole copy of ours but for one more value, which cannot be read.
  const std::string wholeUpToAValue =
      R"({"ours":")" + ours +
      R"(","enable":0,"server":"","has_server":false,"override":"",)"
      R"("has_override":false,"auto_config_url":"http://corp/proxy.pac","has_auto_config":true,"x":)";
  std::vector<std::string> damagedCopies = {"{\"ours\": ",       "[]",  "{\"ours\": 5}", "{\"enable\": -1}",
                                            "{\"ours\": \"x\"}", noMark};
  for (auto& spoiled : testing::spoiledJson(wholeUpToAValue, "}"))
    damagedCopies.push_back(std::move(spoiled.text));
  for (const std::string& damaged : damagedCopies) {
    SCOPED_TRACE(damaged);
    settings() = {{"ProxyEnable", 0u}, {"AutoConfigURL", std::string("http://corp/proxy.pac")}};
    ASSERT_TRUE(proxy.setSystemProxy(ours));
    ASSERT_TRUE(writeFileAtomic(backupPath, damaged));

    proxy.restoreSystemProxy();
    EXPECT_EQ(settings(), (Values{{"ProxyEnable", 0u}}));
    EXPECT_FALSE(fs::exists(backupPath));
    EXPECT_EQ(readFile(aside).value_or(""), damaged) << "an older copy set aside makes room";
  }

  // A folder in place of the copy goes aside whole.
  fs::remove(aside);
  fs::create_directory(backupPath);
  ASSERT_TRUE(writeFileAtomic(backupPath / "note", "kept"));
  ASSERT_TRUE(proxy.setSystemProxy(ours));
  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), (Values{{"ProxyEnable", 0u}}));
  EXPECT_EQ(readFile(aside / "note").value_or(""), "kept");
}

TEST_F(SystemProxyTest, DamagedBackupLeavesAProxyThatIsNotPlainlyOurLeftoverAlone) {
  testing::TcpListener answering(testing::TcpListener::Behaviour::hold);
  testing::TcpListener gone(testing::TcpListener::Behaviour::refuse);
  const std::string bypass(kProxyBypassList);
  struct Case {
    const char* name;
    Values inForce;
  };
  const Case cases[] = {
      {"our form, but its port answers",
       {{"ProxyEnable", 1u},
        {"ProxyServer", "127.0.0.1:" + std::to_string(answering.port())},
        {"ProxyOverride", bypass}}},
      {"a local proxy of the user's own",
       {{"ProxyEnable", 1u},
        {"ProxyServer", "127.0.0.1:" + std::to_string(gone.port())},
        {"ProxyOverride", std::string("<local>")}}},
      {"another program's proxy with our list",
       {{"ProxyEnable", 1u}, {"ProxyServer", std::string("corp:3128")}, {"ProxyOverride", bypass}}},
      {"a host name, not our form",
       {{"ProxyEnable", 1u},
        {"ProxyServer", "localhost:" + std::to_string(gone.port())},
        {"ProxyOverride", bypass}}},
  };
  for (const auto& c : cases) {
    settings() = c.inForce;
    ASSERT_TRUE(writeFileAtomic(backupPath, "{"));
    proxy.restoreSystemProxy();
    EXPECT_EQ(settings(), c.inForce) << c.name;
    EXPECT_FALSE(fs::exists(backupPath)) << c.name;
  }
}

TEST_F(SystemProxyTest, RestoreWithoutBackupDoesNothing) {
  settings() = {{"ProxyServer", std::string(testing::kOurProxy)}};
  proxy.restoreSystemProxy();
  EXPECT_EQ(settings(), (Values{{"ProxyServer", std::string(testing::kOurProxy)}}));
}

}  // namespace
}  // namespace mirtal
