#include "platform/service_main.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

// The dispatcher's own runs are in the service manager's tests (a fake service registered
// with it); here the one way it can fail in any process.
TEST(ServiceMainWindows, OutsideTheServiceManagerTheBodyNeverRuns) {
  bool ran = false;
  ::testing::internal::CaptureStderr();
  int code = runAsService("MirtalVPN", [&](ServiceControl&) {
    ran = true;
    return 0;
  });
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(said.starts_with("mirtalvpn --service: not started by the service manager: ")) << said;
}

}  // namespace
}  // namespace mirtal
