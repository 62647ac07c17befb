#include "util/utc_time.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

using namespace std::chrono;

TEST(UtcText, WholeSecondsInUtc) {
  struct Case {
    system_clock::time_point moment;
    std::string expected;
  };
  const Case cases[] = {
      {sys_days{2025y / March / 1} + 10h + 20min + 30s, "2025-03-01T10:20:30Z"},
      {sys_days{2025y / January / 31} + 9h + 5min + 999ms, "2025-01-31T09:05:00Z"},  // never rounded up
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcText(c.moment), c.expected);
}

TEST(LocalText, TheLocalClockWithItsOffset) {
  const auto moment = sys_days{2025y / March / 1} + 23h + 20min + 30s + 700ms;
  EXPECT_EQ(localText(moment, 3h), "2025-03-02T02:20:30+03:00");
  EXPECT_EQ(localText(moment, -(9h + 30min)), "2025-03-01T13:50:30-09:30");
  EXPECT_EQ(localText(moment, 0s), "2025-03-01T23:20:30Z");
}

}  // namespace
}  // namespace mirtal
