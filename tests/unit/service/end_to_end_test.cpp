// The privileged service as it runs for real: this build's executable in the service role,
// installed under /opt, running the embedded core (our launcher of Debian's v2ray) for a
// client-side ServiceCore over the control socket.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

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

// A client's configuration with what a root process must not be made to do: listen for
// the whole network, write a file of the client's choosing, open the core's control API,
// carry traffic into a Unix socket (the system bus).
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
      {"outbounds",
       {{{"tag", "direct"}, {"protocol", "freedom"}},
        {{"tag", "bus"},
         {"protocol", "freedom"},
         {"streamSettings",
          {{"network", "domainsocket"}, {"dsSettings", {{"path", "/run/dbus/system_bus_socket"}}}}}}}},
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

}  // namespace
}  // namespace mirtal
