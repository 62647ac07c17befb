#include "app/launch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "fakes/eventually.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(RunHiddenScript, RunsWindowsPowerShell) {
  std::printf(
      "note: Wine's powershell.exe is a stub that ends with 0 whatever the script says, so only "
      "finding and running it is shown here\n");
  auto ran = runHiddenScript("exit 0");
  EXPECT_TRUE(ran) << ran.error().text();
}

// The box is found by its title and closed as a user would, with its button.
TEST(UserMessage, ShowsTheTextAndReturnsOnceClosed) {
  std::atomic<bool> returned = false;
  std::thread shown([&] {
    messageBox("mirtal-test: заголовок", "Миртал VPN удалён с компьютера.");
    returned = true;
  });
  HWND box = nullptr;
  testing::eventually([&] { return returned || (box = FindWindowW(nullptr, L"mirtal-test: заголовок")); },
                      30s);
  if (!box) {
    shown.join();
    GTEST_SKIP() << "no window could be shown (Wine without a display)";
  }
  wchar_t text[128] = L"";
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t seen[128];
    if (GetWindowTextW(child, seen, 128) && std::wstring_view(seen).starts_with(L"Миртал"))
      wcscpy(text, seen);
  }
  EXPECT_STREQ(text, L"Миртал VPN удалён с компьютера.");
  EXPECT_FALSE(returned) << "returned while the box was still shown";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  shown.join();
}

}  // namespace
}  // namespace mirtal
