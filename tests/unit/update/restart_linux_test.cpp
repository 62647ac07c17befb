#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fakes/eventually.h"
#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "update/restart.h"
#include "util/files.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Relaunch, StartsTheExecutableInItsFolderToWaitForThisProcess) {
  testing::TempFolder home;
  const fs::path program = home / "mirtalvpn";
  ASSERT_TRUE(writeFileAtomic(program,
                              "#!/bin/sh\necho \"$PWD $*\" > \"$PWD/started.tmp\"\nmv \"$PWD/started.tmp\" "
                              "\"$PWD/started\"\n",
                              fs::perms::owner_all));
  for (bool connect : {true, false}) {
    fs::remove(home / "started");
    ASSERT_TRUE(relaunch(program, connect));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(home / "started"); }, 20s));
    EXPECT_EQ(readFile(home / "started"), home.path().string() + " --wait-pid " + std::to_string(::getpid()) +
                                              (connect ? " --connect" : "") + "\n");
  }
  EXPECT_FALSE(relaunch(home / "missing", false));
  ASSERT_TRUE(writeFileAtomic(home / "not-executable", "#!/bin/sh\n"));
  EXPECT_FALSE(relaunch(home / "not-executable", false));
}

TEST(WaitForPID, ReturnsWhenThePredecessorEndsOrTheLimitPasses) {
  auto sleeper = Process::start({"sleep", {"600"}, {}, {}, DiscardOutput{}});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  waitForPID(sleeper->pid(), 50ms);
  EXPECT_FALSE(sleeper->waitFor(0ms)) << "still running: the limit ended the wait";

  std::jthread ender([&] {
    std::this_thread::sleep_for(100ms);
    sleeper->kill();
  });
  waitForPID(sleeper->pid(), 1h);
  ender.join();
  EXPECT_TRUE(sleeper->waitFor(0ms));

  waitForPID(0, 1h);
  waitForPID(-5, 1h);
}

}  // namespace
}  // namespace mirtal
