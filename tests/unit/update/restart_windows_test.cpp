#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "fakes/eventually.h"
#include "fakes/temp_folder.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "update/restart.h"
#include "util/files.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartDetachedWindows, TheProgramRunsInItsFolderOnItsOwn) {
  testing::TempFolder home;
  const fs::path said = home / "said.txt";
  ASSERT_TRUE(
      startDetached({MIRTAL_TEST_CHILD, {"write", utf8FromPath(said), "started"}, {}, home.path(), {}}));
  ASSERT_TRUE(testing::eventually([&] { return readFile(said).value_or("") == "started"; }, 30s));
  EXPECT_FALSE(startDetached({home / "missing.exe", {}, {}, {}, {}}));
  EXPECT_EQ(currentProcessId(), static_cast<int>(GetCurrentProcessId()));
}

TEST(WaitForPIDWindows, ReturnsWhenThePredecessorEndsOrTheLimitPasses) {
  auto sleeper = Process::start({MIRTAL_TEST_CHILD, {"sleep"}, {}, {}, {}});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  waitForPID(sleeper->pid(), 50ms);
  EXPECT_FALSE(sleeper->waitFor(0ms)) << "still running: the limit ended the wait";
  std::jthread ender([&] {
    std::this_thread::sleep_for(100ms);
    sleeper->kill();
  });
  waitForPID(sleeper->pid(), 1h);
  ender.join();
  EXPECT_TRUE(sleeper->waitFor(5s));
}

}  // namespace
}  // namespace mirtal
