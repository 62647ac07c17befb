#include "update/apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/file_io.h"
#include "unit/update/update_fixture.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class ReplaceFileTest : public ::testing::Test {
 protected:
  testing::TempFolder home;
  fs::path source = home / "MirtalVPN-25.exe", target = home / "mirtalvpn.exe";
};

TEST_F(ReplaceFileTest, TheOldTargetIsKeptAsOldAndAMissingTargetIsSimplyFilled) {
  ASSERT_TRUE(writeFileAtomic(source, "new"));
  ASSERT_TRUE(replaceFile(source, target));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(home / "mirtalvpn.exe.old"));

  ASSERT_TRUE(writeFileAtomic(source, "newer"));
  ASSERT_TRUE(writeFileAtomic(home / "mirtalvpn.exe.old", "a backup of long ago"));
  ASSERT_TRUE(replaceFile(source, target));
  EXPECT_EQ(readFile(target), "newer");
  EXPECT_EQ(readFile(home / "mirtalvpn.exe.old"), "new");
}

TEST_F(ReplaceFileTest, WhenNeitherRenameNorCopyWorksTheOldTargetIsPutBack) {
  ASSERT_TRUE(writeFileAtomic(target, "running"));
  auto replaced = replaceFile(home / "gone.exe", target);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().text().starts_with("rename ")) << replaced.error().text();
  EXPECT_EQ(readFile(target), "running");
  EXPECT_FALSE(fs::exists(home / "mirtalvpn.exe.old"));
}

TEST(FileCopy, ACopyThatCannotBeMadeLeavesNoTarget) {
  testing::TempFolder home;
  ASSERT_TRUE(writeFileAtomic(home / "a", "content"));
  ASSERT_TRUE(copyFile(home / "a", home / "b"));
  EXPECT_EQ(readFile(home / "b"), "content");
  EXPECT_FALSE(copyFile(home / "missing", home / "c"));
  EXPECT_FALSE(fs::exists(home / "c"));
}

// A privileged process staging the user's download into a protected folder (here a folder of
// the test's that counts as protected).
class StagingTest : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::create_directories(store.folder());
    fs::create_directories(installed);
    ASSERT_TRUE(writeFileAtomic(source, build));
    offer(25, build);
  }

  // The manifest as the site publishes it now.
  void offer(int code, const std::string& executable, std::optional<std::int64_t> size = std::nullopt) {
    service->clearScripts();
    const nlohmann::json manifest = {{"version_code", code},
                                     {"version_name", "0.7.0"},
                                     {"url", service->origins()[0] + "/files/a.exe"},
                                     {"sha256", testing::sha256Hex(executable)},
                                     {"size", size.value_or(static_cast<std::int64_t>(executable.size()))}};
    service->script(0, "GET", "/win/latest.json",
                    devservice::repeated(devservice::answer(200, manifest.dump()), 0));
  }

  Result<fs::path> stage(const fs::path& from) {
    return stageVerifiedUpdate(Context(), links(), from, target);
  }

  StagingLinks links() {
    return {*source_, 24, [this](const fs::path& exe) { return exe.parent_path() == installed; }};
  }

  std::vector<fs::path> stagedCopies() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(installed))
      if (entry.path().filename().string().starts_with("MirtalVPN-update-")) out.push_back(entry.path());
    return out;
  }

  const std::string build = std::string(70'000, 'n') + "new build";
  fs::path installed = home / "Program Files" / "MirtalVPN";
  fs::path target = installed / "mirtalvpn.exe";
  fs::path source = store.folder() / "MirtalVPN-25.exe";
  std::unique_ptr<UpdateSource>& source_ = UpdateFixture::source;
};

TEST_F(StagingTest, AVerifiedCopyIsMadeBesideTheTarget) {
  auto staged = stage(source);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->parent_path(), installed);
  EXPECT_TRUE(staged->filename().string().starts_with("MirtalVPN-update-"));
  EXPECT_EQ(staged->extension(), ".tmp");
  EXPECT_EQ(readFile(*staged), build);
  EXPECT_EQ(readFile(source), build) << "the source is left as it was";
}

TEST_F(StagingTest, EveryRefusalHasItsCodeAndLeavesNoCopy) {
  std::string tampered = build;
  tampered[100] = 'x';
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path from;
    fs::path to;
    const char* error;
  } cases[] = {
      {"an unprotected target", [] {}, source, home / "mirtalvpn.exe", "service_location"},
      {"the running build offered", [&] { offer(24, build); }, source, target, "update_not_newer"},
      {"a size of 0", [&] { offer(25, build, 0); }, source, target, "manifest_invalid"},
      {"a size past 300 MiB", [&] { offer(25, build, kUpdateSizeLimit + 1); }, source, target,
       "manifest_invalid"},
      {"a relative path", [] {}, "update/MirtalVPN-25.exe", target, "update_path"},
      {"another size", [&] { offer(25, build + "!"); }, source, target, "update_size"},
      {"a folder", [] {}, store.folder(), target, "update_size"},
      {"a changed byte", [&] { ASSERT_TRUE(writeFileAtomic(source, tampered)); }, source, target,
       "update_checksum"},
      {"a manifest that moved on", [&] { offer(26, build + "?"); }, source, target, "update_size"},
  };
  for (auto& c : cases) {
    offer(25, build);
    ASSERT_TRUE(writeFileAtomic(source, build));
    c.arrange();
    auto staged = stageVerifiedUpdate(Context(), links(), c.from, c.to);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().text(), c.error) << c.name;
    EXPECT_TRUE(stagedCopies().empty()) << c.name;
  }
  service->clearScripts();
  service->script(0, "GET", "/win/latest.json", devservice::answer(503, ""));
  EXPECT_EQ(stage(source).error().text(), "manifest_http_503");
}

// The user owns the source and may swap it for another file of the same size, or change it in
// place, at any moment of the staging: no staged copy may ever hold anything but the build.
TEST_F(StagingTest, ASourceSwappedOrChangedDuringStagingIsNeverStaged) {
  std::string tampered = build;
  tampered[build.size() / 2] = 'x';
  const fs::path good = store.folder() / "good", bad = store.folder() / "bad";
  std::atomic<bool> stop = false;
  std::jthread swapper([&] {
    for (int i = 0; !stop; ++i) {
      const bool swap = i % 2 == 0;
      (void)writeFileAtomic(swap ? bad : good, swap ? tampered : build);
      std::error_code ec;
      fs::rename(swap ? bad : good, source, ec);
      if (std::fstream in(source, std::ios::in | std::ios::out | std::ios::binary); in && i % 3 == 0) {
        in.seekp(static_cast<std::streamoff>(build.size() / 2));
        in.put(i % 6 == 0 ? 'x' : 'n');
      }
    }
  });
  int staged = 0, refused = 0;
  for (int i = 0; i < 60; ++i) {
    auto copy = stage(source);
    if (copy) {
      ++staged;
      EXPECT_EQ(readFile(*copy), build);
      fs::remove(*copy);
    } else {
      ++refused;
      // Windows: a source the user holds open for writing cannot be opened at all.
      const std::string& why = copy.error().text();
      EXPECT_TRUE(why == "update_checksum" || why.starts_with("open ")) << why;
    }
  }
  stop = true;
  EXPECT_GT(refused, 0) << "the swaps reached the staging";
  EXPECT_TRUE(stagedCopies().empty());
}

TEST_F(StagingTest, AnElevatedApplyStagesThenReplacesAndAnUnelevatedOneMovesTheFile) {
  ASSERT_TRUE(writeFileAtomic(target, "old build"));
  ASSERT_TRUE(applyPendingUpdate(Context(), true, links(), source, target));
  EXPECT_EQ(readFile(target), build);
  EXPECT_EQ(readFile(installed / "mirtalvpn.exe.old"), "old build");
  EXPECT_TRUE(fs::exists(source)) << "the privileged side took a copy";
  EXPECT_TRUE(stagedCopies().empty());

  offer(24, build);
  EXPECT_EQ(applyPendingUpdate(Context(), true, links(), source, target).error().text(), "update_not_newer");
  EXPECT_TRUE(stagedCopies().empty());

  const fs::path mine = home / "mine.exe";
  ASSERT_TRUE(applyPendingUpdate(Context(), false, links(), source, mine));
  EXPECT_EQ(readFile(mine), build);
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
}  // namespace mirtal
