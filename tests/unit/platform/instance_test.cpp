#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace mirtal {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/instance-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  Result<std::unique_ptr<InstanceLock>> claim(const Launch& launch) {
    return claimInstanceIn(folder, "app.example.test", launch, [this](Launch l) {
      std::lock_guard lock(mu);
      received.push_back(std::move(l));
    });
  }

  fs::path folder;
  std::mutex mu;
  std::vector<Launch> received;
};

TEST_F(InstanceTest, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = claim({{"--connect"}, "/first"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);

  auto second = claim({{"--connect", "ключ"}, "/home/user/папка"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"--connect", "ключ"}));
    EXPECT_EQ(received[0].workingDir, "/home/user/папка");
  }

  // Once the running instance ends, the next launch becomes the instance.
  first->reset();
  auto third = claim({{}, "/"});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(*third, nullptr);
}

TEST_F(InstanceTest, StaleSocketOfADeadInstanceIsReplaced) {
  // A socket file with nobody behind it, as a killed instance leaves it.
  const fs::path socketPath = folder / "app.example.test.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = claim({{}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);

  auto second = claim({{"again"}, "/"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(received.size(), 1u);
}

}  // namespace
}  // namespace mirtal
