#include "app/launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_home.h"
#include "platform/process.h"
#include "util/version.h"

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
      {{"--help", "--version", "-h"}, {.Help = true, .Version = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(IsServiceLaunch, AnywhereAndExact) {
  EXPECT_TRUE(isServiceLaunch({"--connect", "--service"}));
  EXPECT_FALSE(isServiceLaunch({"--Service", "service"}));
}

// The product itself: asking what it is prints the answer and ends, even beside a switch that
// would change something.
TEST(InformationSwitches, PrintTheAnswerAndEndWithoutActing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* asked;
    std::string answer;
  } cases[] = {
      {"--help", "Usage: mirtalvpn [switch...]\n"},
      {"--version", std::string("Миртал VPN ") + versionName() + "\n"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    const auto session = home.root() / "config" / "MirtalVPN" / "session.json";
    std::filesystem::create_directories(session.parent_path());
    std::ofstream(session) << "{}";
    auto run = runCommand({MIRTAL_PRODUCT_EXE, {"--uninstall", c.asked}, {}, {}, {}}, Context().withTimeout(20s));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->status.code, 0) << c.asked;
    std::string output = run->output;
    std::erase(output, '\r');  // a Windows program's text output ends its lines with CR LF
    EXPECT_TRUE(output.starts_with(c.answer)) << output;
    EXPECT_TRUE(std::filesystem::exists(session)) << c.asked;
  }
}

}  // namespace
}  // namespace mirtal
