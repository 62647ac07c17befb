#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fakes/instance_fixture.h"
#include "fakes/spoiled_json.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;

using InstanceLinuxTest = testing::InstanceFixture;

TEST_F(InstanceLinuxTest, StaleSocketOfADeadInstanceIsReplaced) {
  // A socket file with nobody behind it, as a killed instance leaves it.
  const fs::path socketPath = runtimeFolder.path() / (id + ".sock");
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

TEST_F(InstanceLinuxTest, RunningInstanceTakesNoLaunchFromALineItCannotRead) {
  auto first = claim({{}, "/"});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(first->lock, nullptr);
  const fs::path socketPath = runtimeFolder.path() / (id + ".sock");
  for (const auto& spoiled : testing::spoiledJson(R"({"args":["--connect"],"cwd":"/","x":)", "}"))
    EXPECT_EQ(answerTo(socketPath, spoiled.text), "") << spoiled.name;
  EXPECT_EQ(answerTo(socketPath, R"({"args":["--connect"],"cwd":"/","x":1})"), "ok\n");
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 1u) << "only the readable line";
}

}  // namespace
}  // namespace mirtal
