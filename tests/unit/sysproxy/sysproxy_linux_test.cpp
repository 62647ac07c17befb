#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/temp_home.h"
#include "sysproxy/sysproxy.h"
#include "unit/sysproxy/our_proxy.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

TEST(SystemProxyOnThisSystem, SwitchesTheUsersOwnStore) {
  testing::TempHome home;
  auto store = systemValueStore();
  SystemProxy proxy(*store, proxyBackupPath());
  EXPECT_EQ(proxyBackupPath(), home.root() / "config" / "MirtalVPN" / "proxy-backup.json");

  ASSERT_TRUE(proxy.setSystemProxy(testing::kOurProxy));
  // The copy of the user's settings is the user's alone.
  struct stat st {};
  ASSERT_EQ(stat(proxyBackupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto settings = store->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::read);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)->readString("ProxyServer").value(), testing::kOurProxy);
  EXPECT_TRUE(fs::exists(home.root() / "config" / "mirtalvpn-registry" / "Software"));

  proxy.restoreSystemProxy();
  EXPECT_EQ((*settings)->readString("ProxyServer").value(), std::nullopt);
  EXPECT_EQ((*settings)->readNumber("ProxyEnable").value(), 0u);
}

}  // namespace
}  // namespace mirtal
