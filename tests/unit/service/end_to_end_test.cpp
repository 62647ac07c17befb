// The privileged service as it runs for real: this build's executable in the service role,
// installed under /opt, running the embedded core (our launcher of Debian's v2ray) for a
// client-side ServiceCore over the control socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/core.h"
#include "fakes/eventually.h"
#include "fakes/process_scan.h"
#include "fakes/service_copy.h"
#include "platform/local_port.h"
#include "service/execute.h"
#include "service/svcclient.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::processesNaming;
using testing::ServiceCopy;
using testing::TempFolder;

svcResponse status(const ServiceCopy& service) {
  svcRequest request;
  request.Cmd = "status";
  auto answer = svcCall(svcLimit::status, request, service.call());
  if (!answer) throw std::runtime_error(answer.error().text());
  return *answer;
}

// A client's configuration with what the service repairs: listening for the whole network,
// a log file of the client's choosing, the core's control API.
std::string clientConfig(int socksPort, const fs::path& planted) {
  return json{
      {"log", {{"loglevel", "warning"}, {"access", planted.string()}}},
      {"api", {{"tag", "api"}, {"services", {"HandlerService"}}}},
      {"inbounds",
       {{{"tag", "socks-in"},
         {"protocol", "socks"},
         {"listen", "0.0.0.0"},
         {"port", socksPort},
         {"settings", {{"udp", false}}}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
  }
      .dump();
}

TEST(ServiceEndToEnd, RunsTheRealCoreForAClientAndReportsItsCrash) {
  TempFolder program("/opt");
  TempFolder elsewhere;
  const fs::path planted = elsewhere / "access.log";
  const fs::path coreDir = serviceCoreDir(program / "mirtalvpn");
  ServiceCopy service(program.path());
  auto hello = service.hello(20s);
  ASSERT_TRUE(hello) << hello.error().text();

  std::atomic<int> exits = 0;
  std::string exitError;
  ServiceCore client({.call = service.call(), .pollPause = 50ms});
  client.setOnExit([&](const Error& error) {
    exitError = error.text();
    ++exits;
  });

  int port = listenLoopbackOnce(0).value();
  auto started = client.Start(clientConfig(port, planted), port);
  ASSERT_TRUE(started) << started.error().text() << "\n" << client.LogTail(4096);
  EXPECT_TRUE(loopbackAccepts(port, 1s));

  // What the core really got is the cleaned configuration.
  auto written = json::parse(readFile(coreDir / "config.json").value());
  EXPECT_EQ(written["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_FALSE(written.contains("api"));
  EXPECT_EQ(written["outbounds"], json::parse(R"([{"tag":"direct","protocol":"freedom"}])"));
  EXPECT_EQ(written["log"], json({{"loglevel", "warning"}}));
  EXPECT_FALSE(fs::exists(planted));

  // The core dies under the service: the next "status" says so, and the client hears it once.
  auto cores = processesNaming(coreDir.string());
  ASSERT_EQ(cores.size(), 1u);
  ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
  // Between the core's end and its exit report lies a moment in which "status" says "not
  // running" without a reason yet; the client reads that as "core_failed".
  svcResponse crashed;
  ASSERT_TRUE(eventually(
      [&] {
        crashed = status(service);
        return !crashed.Running && !crashed.Error.empty();
      },
      10s));
  EXPECT_TRUE(crashed.Error.starts_with("core_failed")) << crashed.Error;
  ASSERT_TRUE(eventually([&] { return exits == 1; }, 10s));
  EXPECT_EQ(exitError, crashed.Error);
  std::this_thread::sleep_for(500ms);  // ten more polls
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(status(service).Error, crashed.Error) << "the crash is reported until the next start";

  // The next start forgets the crash; a stop leaves nothing running.
  started = client.Start(clientConfig(port, planted), port);
  ASSERT_TRUE(started) << started.error().text();
  svcResponse running = status(service);
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.Error, "");
  client.Stop();
  EXPECT_FALSE(status(service).Running);
  EXPECT_TRUE(processesNaming(coreDir.string()).empty());
  EXPECT_FALSE(loopbackAccepts(port, 200ms));
  EXPECT_EQ(exits, 1);

  service.process().terminate();
  auto ended = service.process().waitFor(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << ended->text();
}

// A root-only Unix socket that counts who connects to it.
class RootOnlySocket {
 public:
  explicit RootOnlySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
  }
  ~RootOnlySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  RootOnlySocket(const RootOnlySocket&) = delete;
  RootOnlySocket& operator=(const RootOnlySocket&) = delete;

  bool anyoneConnected() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Asks the core's SOCKS inbound for a connection to 127.0.0.1:80, which the configured outbound
// then opens its own way.
void connectThroughSocks(int socksPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in core{};
  core.sin_family = AF_INET;
  core.sin_port = htons(static_cast<std::uint16_t>(socksPort));
  core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&core), sizeof core) == 0) {
    const unsigned char greeting[] = {5, 1, 0};
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    unsigned char answer[10];
    if (::write(fd, greeting, sizeof greeting) == sizeof greeting && ::read(fd, answer, 2) == 2 &&
        ::write(fd, request, sizeof request) == sizeof request)
      (void)::read(fd, answer, sizeof answer);
  }
  ::close(fd);
}

// The outbound "ſtreamſettings" of a configuration, as JSON text, leading into the socket.
std::string busConfig(int socksPort, const std::string& stream) {
  return R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":)" +
         std::to_string(socksPort) +
         R"(}],"outbounds":[{"tag":"bus","protocol":"freedom","\u017ftream\u017fettings":)" + stream + "}]}";
}

// The core folds keys, so "ſtreamſettings" is its "streamSettings" (shown first with the core
// run directly): a configuration that sends the root core's traffic into a root-only socket
// through such a spelling is refused by the service, and the socket never hears from it.
TEST(ServiceEndToEnd, RefusesAUnixSocketOutboundInAnySpelling) {
  TempFolder sockets;
  fs::permissions(sockets.path(), fs::perms::owner_all);
  const std::string busPath = (sockets / "bus.sock").string();
  const std::string streams[] = {
      json{{"NETWORK", "domainsocket"}, {"dsSettings", {{"path", busPath}}}}.dump(),
      json{{"networ\u212a", "domainsocket"}, {"d\u017fSettings", {{"path", busPath}}}}.dump(),
  };
  int port = listenLoopbackOnce(0).value();
  {
    RootOnlySocket bus(busPath);
    TempFolder coreDir;
    Core core({.dir = coreDir.path()});
    auto started = core.Start(busConfig(port, streams[0]), port);
    ASSERT_TRUE(started) << started.error().text() << "\n" << core.LogTail(4096);
    connectThroughSocks(port);
    EXPECT_TRUE(eventually([&] { return bus.anyoneConnected(); }, 10s)) << core.LogTail(4096);
    core.Stop();
  }

  RootOnlySocket bus(busPath);
  TempFolder program("/opt");
  ServiceCopy service(program.path());
  ASSERT_TRUE(service.hello(20s));
  ServiceCore client({.call = service.call(), .pollPause = 50ms});
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    auto started = client.Start(busConfig(port, stream), port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "bad_config");
    connectThroughSocks(port);
  }
  EXPECT_TRUE(processesNaming(serviceCoreDir(program / "mirtalvpn").string()).empty()) << "no core runs";
  EXPECT_FALSE(bus.anyoneConnected());
}

}  // namespace
}  // namespace mirtal
