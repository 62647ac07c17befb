#include "update/start.h"

#include <gtest/gtest.h>

#include "fakes/fake_values.h"
#include "platform/file_io.h"
#include "unit/update/update_fixture.h"
#include "update/checksum.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

// A launch of build 24 from a folder of the test's, with build 25 downloaded and recorded.
class StartTimeUpdateTest : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(installed);
    fs::create_directories(store.folder());
    ASSERT_TRUE(writeFileAtomic(exe, "build 24"));
    ASSERT_TRUE(writeFileAtomic(installed / "mirtalvpn.exe.old", "build 23"));
    ASSERT_TRUE(writeFileAtomic(downloaded, build));
    ASSERT_TRUE(store.recordPending({25, "0.7.0", downloaded.string(), testing::sha256Hex(build)}));
    const nlohmann::json manifest = {{"version_code", 25},
                                     {"version_name", "0.7.0"},
                                     {"url", service->origins()[0] + "/files/a.exe"},
                                     {"sha256", testing::sha256Hex(build)},
                                     {"size", build.size()}};
    service->script(0, "GET", "/win/latest.json",
                    devservice::repeated(devservice::answer(200, manifest.dump()), 0));
  }

  bool start(bool elevated, bool connect, Status relaunchResult = {}) {
    StartTimeUpdate links{
        .executable = exe,
        .elevated = elevated,
        .store = store,
        .staging = {*source, 24, [this](const fs::path& p) { return p.parent_path() == installed; }},
        .values = values,
        .relaunch = [&, relaunchResult](const fs::path& program, bool withConnect) {
          relaunched.emplace_back(program, withConnect);
          return relaunchResult;
        }};
    return applyUpdateAtStart(Context(), links, connect);
  }

  const std::string build = "build 25";
  fs::path installed = home / "install";
  fs::path exe = installed / "mirtalvpn.exe";
  fs::path downloaded = store.folder() / "MirtalVPN-25.exe";
  testing::FakeValueStore values;
  std::vector<std::pair<fs::path, bool>> relaunched;
};

TEST_F(StartTimeUpdateTest, AnUnelevatedLaunchMovesTheDownloadInClearsTheFolderAndStartsTheNewBuild) {
  EXPECT_TRUE(start(false, true));
  EXPECT_EQ(readFile(exe), build);
  EXPECT_EQ(readFile(installed / "mirtalvpn.exe.old"), "build 24") << "the older backup was removed first";
  EXPECT_FALSE(fs::exists(store.folder()));
  EXPECT_EQ(relaunched, (std::vector<std::pair<fs::path, bool>>{{exe, true}}));
}

TEST_F(StartTimeUpdateTest, AnElevatedLaunchStagesAVerifiedCopyAndLeavesTheUsersFolder) {
  EXPECT_TRUE(start(true, false));
  EXPECT_EQ(readFile(exe), build);
  EXPECT_TRUE(fs::exists(downloaded));
  EXPECT_EQ(relaunched, (std::vector<std::pair<fs::path, bool>>{{exe, false}}));
}

TEST_F(StartTimeUpdateTest, ATamperedDownloadIsNeverInstalledByEitherRoad) {
  ASSERT_TRUE(writeFileAtomic(downloaded, "build 2X"));
  for (bool elevated : {false, true}) {
    EXPECT_FALSE(start(elevated, false)) << elevated;
    EXPECT_EQ(readFile(exe), "build 24") << elevated;
    EXPECT_TRUE(relaunched.empty()) << elevated;
  }
  EXPECT_FALSE(fs::exists(installed / "mirtalvpn.exe.old"));
  EXPECT_TRUE(fs::exists(store.pendingPath())) << "a usable-looking record stays for the next download";
}

TEST_F(StartTimeUpdateTest, AStaleRecordIsClearedAndTheLaunchGoesOn) {
  ASSERT_TRUE(store.recordPending({24, "0.6.12", downloaded.string(), testing::sha256Hex(build)}));
  EXPECT_FALSE(start(false, false));
  EXPECT_FALSE(fs::exists(store.folder()));
  EXPECT_EQ(readFile(exe), "build 24");
  EXPECT_FALSE(fs::exists(installed / "mirtalvpn.exe.old"));
}

TEST_F(StartTimeUpdateTest, ARelaunchThatFailsLetsTheLaunchGoOn) {
  EXPECT_FALSE(start(false, false, fail("no such file")));
  EXPECT_EQ(readFile(exe), build);
  EXPECT_EQ(relaunched.size(), 1u);
}

}  // namespace
}  // namespace mirtal
