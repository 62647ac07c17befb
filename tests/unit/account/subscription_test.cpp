#include "account/subscription.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

TEST(SubscriptionKey, ListsTheThreeComparedValues) {
  Table session = {{"subscription",
                    {{"expires_at", "2027-01-01T00:00:00Z"},
                     {"tariff_title", "3 месяца"},
                     {"device_limit", 3},
                     {"traffic_used_bytes", 5}}}};
  EXPECT_EQ(subscriptionKey(session), R"(["2027-01-01T00:00:00Z","3 месяца",3])");
  EXPECT_EQ(subscriptionKey({{"subscription", {{"device_limit", 3}}}}), "[null,null,3]");
  EXPECT_EQ(subscriptionKey({{"user", {}}}), "");
  EXPECT_EQ(subscriptionKey({{"subscription", "active"}}), "");
  EXPECT_EQ(subscriptionKey(nullptr), "");

  Table otherKeyChanged = session;
  otherKeyChanged["subscription"]["traffic_used_bytes"] = 6;
  EXPECT_EQ(subscriptionKey(otherKeyChanged), subscriptionKey(session));
}

}  // namespace
}  // namespace mirtal
