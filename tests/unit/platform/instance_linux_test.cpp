#include "platform/instance_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "fakes/spoiled_json.h"
#include "platform/unique_fd_linux.h"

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

  Result<InstanceClaim> claim(const Launch& launch) {
    return claimInstanceIn(folder, "app.example.test", launch, [this](Launch l) {
      std::lock_guard lock(mu);
      received.push_back(std::move(l));
      return answer;
    });
  }

  fs::path folder;
  std::mutex mu;
  std::vector<Launch> received;
  std::string answer;  // what the running instance tells later launches
};

TEST_F(InstanceTest, SecondLaunchHandsItsArgumentsToTheRunningInstance) {
  auto first = claim({{"--connect"}, "/first"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);

  auto second = claim({{"--connect", "ключ"}, "/home/user/папка"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->lock, nullptr);
  EXPECT_EQ(second->answer, "");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"--connect", "ключ"}));
    EXPECT_EQ(received[0].workingDir, "/home/user/папка");
  }

  // Once the running instance ends, the next launch becomes the instance.
  first->lock.reset();
  auto third = claim({{}, "/"});
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(third->lock, nullptr);
}

// What the running instance says back reaches the later launch as one line, however long.
TEST_F(InstanceTest, LaterLaunchGetsTheRunningInstancesAnswer) {
  auto first = claim({{}, "/"});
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
    auto later = claim({{}, "/"});
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(later->lock, nullptr);
    EXPECT_EQ(later->answer, c.heard);
  }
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
  ASSERT_NE(first->lock, nullptr);

  auto second = claim({{"again"}, "/"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->lock, nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(received.size(), 1u);
}

// What the running instance answers a client that sends this line: "" when it hangs up.
std::string answerTo(const fs::path& socketPath, const std::string& line) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "no connection";
  const timeval bound{.tv_sec = 30, .tv_usec = 0};  // only so that a fault cannot hang the test
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string message = line + "\n";
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return "not sent";
  std::string answer;
  char buffer[64];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

TEST_F(InstanceTest, RunningInstanceTakesNoLaunchFromALineItCannotRead) {
  auto first = claim({{}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);
  const fs::path socketPath = folder / "app.example.test.sock";
  for (const auto& spoiled : testing::spoiledJson(R"({"args":["--connect"],"cwd":"/","x":)", "}"))
    EXPECT_EQ(answerTo(socketPath, spoiled.text), "") << spoiled.name;
  EXPECT_EQ(answerTo(socketPath, R"({"args":["--connect"],"cwd":"/","x":1})"), "ok\n");
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u) << "only the readable line";
}

}  // namespace
}  // namespace mirtal
