#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/instance_fixture.h"
#include "fakes/spoiled_json.h"
#include "platform/instance.h"
#include "platform/wide_windows.h"

namespace mirtal {
namespace {

// The names are the instance's contract with other builds: "Local\<id>-<SID>" for the mutex,
// "\\.\pipe\<id>-<SID>-<session>" for the pipe.
std::wstring pipeName(const std::string& id) {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  char buffer[256];
  DWORD size = sizeof buffer;
  GetTokenInformation(token, TokenUser, buffer, size, &size);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::wstring name = L"\\\\.\\pipe\\" + wideFromUtf8(id).value() + L"-" + sid + L"-" + std::to_wstring(session);
  LocalFree(sid);
  return name;
}

using InstanceWindowsTest = testing::InstanceFixture;

// A Windows mutex falls free when the thread that took it ends: the instance must not lose
// its lock because the thread that claimed it is gone.
TEST_F(InstanceWindowsTest, LockOutlivesTheThreadThatClaimedIt) {
  std::unique_ptr<InstanceLock> held;
  std::thread([&] {
    auto first = claim({{}, "C:\\"});
    if (first) held = std::move(first->lock);
  }).join();
  ASSERT_NE(held, nullptr);

  auto later = claim({{"again"}, "C:\\"});
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->lock, nullptr) << "a second instance ran beside the first";
  std::lock_guard lock(mu);
  EXPECT_EQ(received.size(), 1u);
}

// What the running instance answers a client that sends this message: "" when it hangs up.
std::string answerTo(const std::wstring& pipe, const std::string& message) {
  // Between two clients the instance makes its next pipe end: until then the name is busy or,
  // for a moment, gone.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 1500 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pipe.c_str(), 1000);
    else if (error == ERROR_FILE_NOT_FOUND)
      Sleep(20);
    else
      break;
  }
  if (h == INVALID_HANDLE_VALUE) return "no connection";
  DWORD mode = PIPE_READMODE_MESSAGE, moved = 0;
  SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
  std::string answer;
  if (WriteFile(h, message.data(), static_cast<DWORD>(message.size()), &moved, nullptr)) {
    char buffer[64];
    for (;;) {
      const BOOL read = ReadFile(h, buffer, sizeof buffer, &moved, nullptr);
      if (!read && GetLastError() != ERROR_MORE_DATA) break;
      answer.append(buffer, moved);
      if (read) break;
    }
  }
  CloseHandle(h);
  return answer;
}

TEST_F(InstanceWindowsTest, RunningInstanceTakesNoLaunchFromAMessageItCannotRead) {
  auto first = claim({{}, "C:\\"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);
  for (const auto& spoiled : testing::spoiledJson(R"({"args":["--connect"],"cwd":"C:\\","x":)", "}"))
    EXPECT_EQ(answerTo(pipeName(id), spoiled.text), "") << spoiled.name;
  EXPECT_EQ(answerTo(pipeName(id), R"({"args":["--connect"],"cwd":"C:\\","x":1})"
                                   "\n"),
            "ok\n");
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u) << "only the readable message";
}

// Another program that made a pipe of the instance's name first is never mistaken for the
// instance: the claim says so, and once that pipe is gone a launch becomes the instance.
TEST_F(InstanceWindowsTest, PipeOfTheNameMadeByAnotherProgramIsRefused) {
  HANDLE squatter = CreateNamedPipeW(pipeName(id).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 4096,
                                     4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  auto refused = claim({{}, "C:\\"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("held by another program"), std::string::npos) << refused.error().text();

  CloseHandle(squatter);
  auto taken = claim({{}, "C:\\"});
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_NE(taken->lock, nullptr);
}

// The pipe's access list admits this user alone, and each side checks the other's user
// through its process token. Wine runs every process as one user and enforces no access list.
TEST(InstanceWindowsAccess, LaunchOfAnotherUserIsRefused) {
  GTEST_SKIP() << "Wine has one user and enforces no access lists: another user's launch cannot be made here";
}

}  // namespace
}  // namespace mirtal
