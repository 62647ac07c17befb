#include "platform/service_main.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace mirtal {
namespace {

// The service's main body waiting for its first request, in a process of its own since the
// requests arrive as signals to the whole process.
int firstWake(const std::function<void(ServiceControl&)>& sender) {
  return runAsService("MirtalVPN", [&](ServiceControl& control) {
    control.reportRunning();
    std::jthread send([&] { sender(control); });
    return control.waitForRequest() == ServiceWake::restart ? 3 : 4;
  });
}

TEST(ServiceMainDeathTest, WakesForARestartRequestOrTheManagersStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(firstWake([](ServiceControl& control) {
                control.requestRestart();
                control.requestRestart();
              })),
              ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(std::exit(firstWake([](ServiceControl&) { ::kill(::getpid(), SIGTERM); })), ::testing::ExitedWithCode(4),
              "");
}

}  // namespace
}  // namespace mirtal
