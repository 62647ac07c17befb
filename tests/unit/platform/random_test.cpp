#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace mirtal {
namespace {

// More than one call of the system gives is filled whole, and no two fills are alike.
TEST(SecureRandomTest, FillsEveryByteAndNeverTheSameTwice) {
  std::vector<unsigned char> first(40 << 20), second(40 << 20);  // one call gives at most 32 MiB
  ASSERT_TRUE(fillSecureRandom(first));
  ASSERT_TRUE(fillSecureRandom(second));
  EXPECT_NE(first, second);
  // A byte left unfilled stays zero: of the last 4096 bytes, about 16 would be zero by chance.
  const auto tail = std::span(first).last(4096);
  EXPECT_LT(std::count(tail.begin(), tail.end(), 0), 64);
}

}  // namespace
}  // namespace mirtal
