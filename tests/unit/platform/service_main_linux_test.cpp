#include "platform/service_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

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

void stopLikeTheManager(ServiceControl&) { ::kill(::getpid(), SIGTERM); }

// Like the threads libraries start before main: signals open, never told about the service.
int firstWakeWithAForeignThread(const std::function<void(ServiceControl&)>& sender) {
  std::promise<void> end;
  std::jthread foreign([ended = end.get_future()] { ended.wait(); });
  int code = firstWake(sender);
  end.set_value();
  return code;
}

TEST(ServiceMainDeathTest, WakesForARestartRequestOrTheManagersStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(firstWake([](ServiceControl& control) {
                control.requestRestart();
                control.requestRestart();
              })),
              ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(std::exit(firstWake(stopLikeTheManager)), ::testing::ExitedWithCode(4), "");
}

TEST(ServiceMainDeathTest, AStopReachesTheServiceWhateverThreadTakesTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Repeated, since the system picks the thread: each round it may be the foreign one.
  for (int round = 0; round < 5; ++round)
    EXPECT_EXIT(std::exit(firstWakeWithAForeignThread(stopLikeTheManager)), ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace mirtal
