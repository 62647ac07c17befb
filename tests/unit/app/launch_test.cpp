#include "app/launch.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(ParseFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    launchFlags expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--connect", "--service"}, {.AutoConnect = true}},
      {{"--wait-pid"}, {}},
      {{"--wait-pid", "12", "--wait-pid", "34"}, {.WaitPID = 34}},
      {{"--wait-pid", "x12"}, {}},
      {{"--wait-pid", "--connect"}, {}},  // the value is taken, not a switch
      {{"--CONNECT", "connect", "--connect=1"}, {}},
      {{"--uninstall", "--install-service"}, {.Uninstall = true, .InstallService = true}},
      {{"--install-service", "--uninstall-service", "--install-service"}, {.InstallService = true, .UninstallService = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(IsServiceLaunch, AnywhereAndExact) {
  EXPECT_TRUE(isServiceLaunch({"--connect", "--service"}));
  EXPECT_FALSE(isServiceLaunch({"--Service", "service"}));
}

}  // namespace
}  // namespace mirtal

namespace mirtal {
namespace {

TEST(RunHiddenScript, ExitCodeIsTheOutcome) {
  EXPECT_TRUE(runHiddenScript("true"));
  auto failed = runHiddenScript("exit 4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 4");
}

}  // namespace
}  // namespace mirtal
