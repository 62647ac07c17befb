#include "install/uninstall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/eventually.h"
#include "fakes/temp_home.h"
#include "install/record.h"
#include "platform/process.h"
#include "unit/install/setup_record.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SetupRecordStore;
using testing::TempHome;

constexpr const char* kLegacyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MirtalVPN";
constexpr const char* kFinalText = "Миртал VPN удалён с компьютера.";

void writeFile(const fs::path& file, const std::string& text = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class Uninstall : public ::testing::Test {
 protected:
  // The user's folder list names the desktop; the programs menu is under the data folder.
  Uninstall() {
    writeFile(home_.root() / "config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop_.string() + "\"\n");
  }

  void run() {
    // Soon, yet late enough for the test to see the removal still pending.
    uninstall(
        store_,
        [this](const std::string& title, const std::string& text) { shown_.push_back(title + "|" + text); },
        500ms);
  }

  TempHome home_;
  fs::path desktop_ = home_.root() / "Рабочий стол";
  fs::path programs_ = home_.root() / "data" / "applications";
  fs::path cache_ = home_.root() / "cache";
  SetupRecordStore store_;
  std::vector<std::string> shown_;
};

TEST_F(Uninstall, RemovesTheUsersTracesAndNothingElse) {
  const std::vector<fs::path> traces = {desktop_ / "Миртал VPN.desktop", programs_ / "Миртал VPN.desktop",
                                        cache_ / "MirtalVPN" / "core" / "xray",
                                        home_.root() / "config" / "MirtalVPN" / "session.json"};
  const std::vector<fs::path> others = {desktop_ / "Миртал VPN (копия).desktop", programs_ / "other.desktop",
                                        cache_ / "MirtalVPN.txt", cache_ / "Programs" / "Other" / "app",
                                        home_.root() / "config" / "other" / "settings"};
  for (const auto& file : traces) writeFile(file);
  for (const auto& file : others) writeFile(file);
  const fs::path legacy = legacyInstallDir();
  ASSERT_EQ(legacy, cache_ / "Programs" / "MirtalVPN");
  writeFile(legacy / "mirtalvpn");
  {
    auto key = store_.openKey(Hive::currentUser, kLegacyKey, ValueAccess::readWrite, ValueView::native);
    ASSERT_TRUE((*key)->writeString("DisplayName", "Миртал VPN"));
  }
  store_.record({{"InstallLocation", "/usr/local/mirtalvpn"}});

  run();
  // The legacy folder may hold the running executable: it must outlive this process.
  EXPECT_TRUE(fs::exists(legacy / "mirtalvpn"));

  EXPECT_EQ(shown_, std::vector<std::string>{std::string("Миртал VPN|") + kFinalText});
  for (const auto& file : traces) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(cache_ / "MirtalVPN"));
  EXPECT_FALSE(fs::exists(home_.root() / "config" / "MirtalVPN"));
  EXPECT_FALSE(store_.openKey(Hive::currentUser, kLegacyKey, ValueAccess::read, ValueView::native));
  EXPECT_EQ(store_.recorded("InstallLocation"), "/usr/local/mirtalvpn");
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(legacy); }, 20s));
  for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(Uninstall, WithNothingInstalledStillEndsWithTheMessage) {
  run();
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_FALSE(fs::exists(home_.root() / "config" / "MirtalVPN"));
}

TEST_F(Uninstall, AFolderNameIsNeverReadAsCommandText) {
  // A legacy folder reached through a cache folder whose name a shell would act on; the
  // private home puts the cache folder back afterwards.
  const fs::path cache = home_.root() / "cache$(touch pwned)\"; touch pwned2 #";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  writeFile(legacyInstallDir() / "mirtalvpn");
  run();
  EXPECT_TRUE(testing::eventually([] { return !fs::exists(legacyInstallDir()); }, 20s));
  EXPECT_TRUE(fs::exists(cache / "Programs"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists(cache / "pwned"));
}

// The product itself with --uninstall, under a private home whose folder list names the
// desktop relative to $HOME.
TEST(UninstallRole, ExitsZeroAndShowsTheMessageOnStandardError) {
  TempHome home;
  writeFile(home.root() / "config" / "user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  const fs::path shortcut = home.root() / "Schreibtisch" / "Миртал VPN.desktop";
  const fs::path session = home.root() / "config" / "MirtalVPN" / "session.json";
  writeFile(shortcut);
  writeFile(session);
  auto run = runCommand(
      {MIRTAL_PRODUCT_EXE, {"--uninstall", "--install-service"}, {{"HOME", home.root().string()}}, {}, {}},
      Context().withTimeout(20s));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0) << run->output;
  EXPECT_NE(run->output.find(kFinalText), std::string::npos) << run->output;
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(fs::exists(session));
}

}  // namespace
}  // namespace mirtal
