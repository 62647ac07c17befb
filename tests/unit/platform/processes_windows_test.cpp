#include "platform/processes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> nameIn(const std::vector<ProcessEntry>& processes, int pid) {
  auto it = std::ranges::find(processes, pid, &ProcessEntry::pid);
  return it == processes.end() ? std::nullopt : std::optional(it->name);
}

const std::string kChildName = std::filesystem::path(MIRTAL_TEST_CHILD).filename().string();

TEST(ProcessSnapshot, ListsOurChildAndUsByFileName) {
  auto sleeper = Process::start({MIRTAL_TEST_CHILD, {"sleep"}, {}, {}, {}});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  auto processes = processSnapshot();
  ASSERT_TRUE(processes);
  EXPECT_EQ(nameIn(*processes, sleeper->pid()), kChildName);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(nameIn(*processes, static_cast<int>(GetCurrentProcessId())),
            std::filesystem::path(self).filename().string());
}

TEST(TerminateProcess, EndsOnlyTheProcessTheSnapshotSaw) {
  auto sleeper = Process::start({MIRTAL_TEST_CHILD, {"sleep"}, {}, {}, {}});
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  const int pid = sleeper->pid();
  // An id that now belongs to another program is not the process the snapshot saw.
  EXPECT_TRUE(terminateProcess(pid, 3s, "Happ.exe"));
  EXPECT_FALSE(sleeper->waitFor(0ms)) << "a process of another name was ended";
  EXPECT_TRUE(terminateProcess(pid, 3s, kChildName));
  EXPECT_EQ(sleeper->wait().text(), "exit status 1");
  sleeper = Process::start({MIRTAL_TEST_CHILD, {"sleep"}, {}, {}, {}});
  ASSERT_TRUE(sleeper);
  EXPECT_TRUE(terminateProcess(sleeper->pid(), 3s));
  EXPECT_TRUE(sleeper->waitFor(0ms));
}

}  // namespace
}  // namespace mirtal
