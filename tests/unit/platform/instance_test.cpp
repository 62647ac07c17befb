#include <gtest/gtest.h>

#include "fakes/instance_fixture.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

using InstanceTest = testing::InstanceFixture;

TEST_F(InstanceTest, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = claim({{"--connect"}, runtimeFolder.path()});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);

  const std::filesystem::path folder = runtimeFolder.path() / pathFromUtf8("пользователь папка");
  auto second = claim({{"--connect", "ключ"}, folder});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->lock, nullptr);
  EXPECT_EQ(second->answer, "");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"--connect", "ключ"}));
    EXPECT_EQ(received[0].workingDir, folder);
  }

  // Once the running instance ends, the next launch becomes the instance.
  first->lock.reset();
  auto third = claim({{}, runtimeFolder.path()});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(third->lock, nullptr);
}

// What the running instance says back reaches the later launch as one line, however long.
TEST_F(InstanceTest, LaterLaunchGetsTheRunningInstancesAnswer) {
  auto first = claim({{}, runtimeFolder.path()});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);
  const std::string address = "http://127.0.0.1:40000/?code=" + std::string(64, 'f');
  const std::string long_line(100000, 'x');
  struct Case {
    std::string told, heard;
  };
  const Case cases[] = {{address, address}, {address + "\nsecond line", address}, {long_line, long_line}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      answer = c.told;
    }
    auto later = claim({{}, runtimeFolder.path()});
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->lock, nullptr);
    EXPECT_EQ(later->answer, c.heard);
  }
}

}  // namespace
}  // namespace mirtal
