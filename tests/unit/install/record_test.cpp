#include "install/record.h"

#include <gtest/gtest.h>

#include "install/location.h"
#include "service/setup.h"
#include "unit/install/setup_record.h"
#include "util/version.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using testing::SetupRecordStore;

TEST(SamePath, CleansLexicallyAndKeepsLetterCase) {
  struct Case {
    fs::path a, b;
    bool same;
  };
  const Case cases[] = {
      {"/opt/mirtalvpn", "/opt/mirtalvpn/", true},
      {"/opt//mirtalvpn/./core/..", "/opt/mirtalvpn", true},
      {"/opt/other/../mirtalvpn/mirtalvpn", "/opt/mirtalvpn/mirtalvpn", true},
      {"/opt/MirtalVPN", "/opt/mirtalvpn", false},  // two folders on this system
      {"/opt/mirtalvpn", "/opt/mirtalvpn2", false},
      {"opt/mirtalvpn", "/opt/mirtalvpn", false},
  };
  for (const auto& c : cases) EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(InstalledUIPath, OnlyAnAbsoluteInstallLocationCounts) {
  struct Case {
    std::optional<std::map<std::string, std::string>> record;  // nullopt: no key at all
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {std::map<std::string, std::string>{{"DisplayVersion", "0.6.0"}}, ""},
      {std::map<std::string, std::string>{{"InstallLocation", ""}}, ""},
      {std::map<std::string, std::string>{{"InstallLocation", "Programs/MirtalVPN"}}, ""},
      {std::map<std::string, std::string>{{"InstallLocation", "/usr/local/mirtalvpn"}},
       "/usr/local/mirtalvpn/mirtalvpn"},
  };
  for (const auto& c : cases) {
    SetupRecordStore store;
    if (c.record) store.record(*c.record);
    EXPECT_EQ(installedUIPath(store), c.expected);
    EXPECT_EQ(store.machineViews, std::vector<ValueView>{ValueView::bits32});
  }
}

TEST(InstalledUIPath, ALocationThatIsNotAStringCountsAsNone) {
  SetupRecordStore store;
  auto key = store.openKey(Hive::localMachine, testing::kSetupKey, ValueAccess::readWrite, ValueView::bits32);
  ASSERT_TRUE((*key)->writeNumber("InstallLocation", 1));
  EXPECT_EQ(installedUIPath(store), fs::path());
}

TEST(SetupUpdateRequired, OnlyForEitherOfTwoSeparateCopies) {
  const fs::path standard = defaultServiceExecutable();
  ASSERT_EQ(standard, fs::path("/opt/mirtalvpn/mirtalvpn"));
  struct Case {
    std::string location;  // empty: no setup record
    fs::path executable;
    bool required;
  };
  const Case cases[] = {
      {"", standard, false},
      {"", "/usr/local/mirtalvpn/mirtalvpn", false},
      {"relative/mirtalvpn", "relative/mirtalvpn/mirtalvpn", false},
      // The setup program installed into the standard folder: one file, self-update works.
      {"/opt/mirtalvpn/", standard, false},
      {"/opt//mirtalvpn/.", "/home/user/Downloads/mirtalvpn", false},
      // Elsewhere: the setup program's copy and the service's copy both go through it.
      {"/usr/local/mirtalvpn", "/usr/local/mirtalvpn/mirtalvpn", true},
      {"/usr/local/mirtalvpn", standard, true},
      {"/usr/local/mirtalvpn", "/opt/mirtalvpn/core/../mirtalvpn", true},
      {"/usr/local/mirtalvpn", "/home/user/Downloads/mirtalvpn", false},
      // Letter case names another folder here, so this is a second copy.
      {"/opt/MirtalVPN", standard, true},
  };
  for (const auto& c : cases) {
    SetupRecordStore store;
    if (!c.location.empty()) store.record({{"InstallLocation", c.location}});
    EXPECT_EQ(setupUpdateRequired(c.executable, store), c.required) << c.location << " / " << c.executable;
  }
}

TEST(ServiceExecutable, FollowsTheSetupProgramsCopies) {
  SetupRecordStore store;
  EXPECT_EQ(serviceExecutable("/usr/local/mirtalvpn/mirtalvpn", store),
            fs::path("/usr/local/mirtalvpn/mirtalvpn"));
  store.record({{"InstallLocation", "/usr/local/mirtalvpn"}});
  EXPECT_EQ(serviceExecutable("/usr/local/mirtalvpn/mirtalvpn", store), defaultServiceExecutable());
  EXPECT_EQ(serviceExecutable("/home/user/Downloads/mirtalvpn", store),
            fs::path("/home/user/Downloads/mirtalvpn"));
}

class SyncInstalledVersion : public ::testing::Test {
 protected:
  const fs::path exe_ = "/usr/local/mirtalvpn/mirtalvpn";
  SetupRecordStore store_;
};

TEST_F(SyncInstalledVersion, WritesTheBuildsVersionOverAnOlderOrMissingOne) {
  for (std::optional<std::string> shown :
       {std::optional<std::string>("0.5.9"), std::optional<std::string>()}) {
    SetupRecordStore store;
    store.record({{"InstallLocation", "/usr/local/mirtalvpn/"}});
    if (shown) store.record({{"DisplayVersion", *shown}});
    syncInstalledVersion(exe_, store);
    EXPECT_EQ(store.recorded("DisplayVersion"), versionName()) << shown.value_or("none");
    EXPECT_EQ(store.recorded("InstallLocation"), "/usr/local/mirtalvpn/");
    for (ValueView view : store.machineViews) EXPECT_EQ(view, ValueView::bits32);
  }
}

TEST_F(SyncInstalledVersion, LeavesTheRecordUntouchedWhenCurrentForeignOrReadOnly) {
  struct Case {
    const char* name;
    std::string location;
    std::string shown;
    bool readOnly;
  };
  const Case cases[] = {
      {"already current", "/usr/local/mirtalvpn", versionName(), false},
      {"another folder's record", "/opt/mirtalvpn", "0.5.9", false},
      {"the executable's own path as location", "/usr/local/mirtalvpn/mirtalvpn", "0.5.9", false},
      {"an ordinary user", "/usr/local/mirtalvpn", "0.5.9", true},
  };
  for (const auto& c : cases) {
    SetupRecordStore store;
    store.record({{"InstallLocation", c.location}, {"DisplayVersion", c.shown}});
    ino_t before = store.recordFileIdentity();
    ASSERT_NE(before, 0u);
    store.refuseWrite = c.readOnly;
    syncInstalledVersion(exe_, store);
    EXPECT_EQ(store.recordFileIdentity(), before) << c.name;
    EXPECT_EQ(store.recorded("DisplayVersion"), c.shown) << c.name;
  }
}

TEST_F(SyncInstalledVersion, NeverCreatesAMissingRecord) {
  syncInstalledVersion(exe_, store_);
  EXPECT_FALSE(fs::exists(store_.recordFolder()));
}

}  // namespace
}  // namespace mirtal
