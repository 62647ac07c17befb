#include "report/commands.h"

#include <gtest/gtest.h>

#include "unit/report/test_commands.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(RunReportCommand, KeepsTheLastMebibyteOfALongOutput) {
  const std::string output = runReportCommand(testing::printingThenMarker(3 << 20, "END"), 60s);
  ASSERT_EQ(output.size(), kReportCommandOutputLimit);
  EXPECT_EQ(output.substr(output.size() - 4), "END\n");
  EXPECT_EQ(output.find_first_not_of('x'), output.size() - 4);
}

TEST(RunReportCommand, AFailureAddsItsReasonInBrackets) {
  EXPECT_EQ(runReportCommand(testing::printingThenExit("said", 3), 60s), "said\n\n[exit status 3]\n");
  EXPECT_EQ(runReportCommand(testing::printingThenExit("fine", 0), 60s), "fine\n");

  const std::string missing = runReportCommand({"/nonexistent/diagnostic-tool", {}}, 60s);
  EXPECT_TRUE(missing.starts_with("\n[")) << missing;
  EXPECT_TRUE(missing.ends_with("]\n")) << missing;
}

TEST(RunReportCommand, AHungCommandIsKilledAtTheLimitKeepingWhatItPrinted) {
  // Long enough for the command to have printed on a busy machine, and far from the 25 s.
  const std::string output = runReportCommand(testing::printingThenHanging("started"), 2s);
  EXPECT_EQ(output, "started\n\n[killed after 2000 ms: deadline_exceeded]\n");
}

}  // namespace
}  // namespace mirtal
