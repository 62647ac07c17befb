#include "app/event_hub.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

using namespace std::chrono_literals;

TEST(EventHubTest, AReaderTooFarBehindIsCutOffAndANewStreamStartsFromTheLatest) {
  EventHub hub(EventHub::Limits{.maxStreams = 2, .maxQueuedFrames = 2});
  auto slow = hub.open();
  ASSERT_TRUE(slow);
  for (int i = 1; i <= 3; ++i) hub.publish("state", toJsonText({{"n", i}}));
  EXPECT_EQ(slow->next(0ms), std::nullopt);

  auto fresh = hub.open();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->next(0ms), "event: state\ndata: {\"n\":3}\n\n");
  EXPECT_EQ(fresh->next(0ms), "") << "nothing new: the wait runs out";
}

TEST(EventHubTest, LimitsStreamsAndRefusesForgedNames) {
  EventHub hub(EventHub::Limits{.maxStreams = 1});
  auto only = hub.open();
  EXPECT_FALSE(hub.open());
  only.reset();
  auto again = hub.open();
  ASSERT_TRUE(again);

  hub.publish("state\ndata: forged", toJsonText(1));
  hub.publish("", toJsonText(1));
  hub.publish("state", JsonText{"1\ndata: forged"});
  EXPECT_EQ(again->next(0ms), "");

  hub.close();
  EXPECT_EQ(again->next(1s), std::nullopt);
  EXPECT_FALSE(hub.open());
}

}  // namespace
}  // namespace mirtal
