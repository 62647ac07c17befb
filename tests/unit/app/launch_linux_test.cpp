#include "app/launch.h"

#include <gtest/gtest.h>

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
