// A connection's moving parts together, all real: the fake service serves a configuration for a
// local v2ray node, the core runs it in proxy mode through the embedded launcher, and the exit
// probe through the core's HTTP inbound sees the node's address, not ours.
#include <gtest/gtest.h>

#include "api/api.h"
#include "connection/core_config.h"
#include "connection/exit_probe.h"
#include "core/core.h"
#include "devservice/fake_service.h"
#include "fakes/temp_home.h"
#include "fakes/v2ray_node.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

int socksPortOf(const ordered_json& config) {
  for (const auto& inbound : config.value("inbounds", ordered_json::array()))
    if (inbound.value("protocol", "") == "socks") return inbound.value("port", 0);
  return 0;
}

TEST(ExitThroughRealCore, ProxyModeTrafficLeavesThroughTheNode) {
  testing::TempHome home;
  auto node = testing::V2rayNode::start(home.root() / "node");
  ASSERT_TRUE(node);
  devservice::FakeServiceOptions options;
  options.backend.node = devservice::Node{"127.0.0.1", node->port(), testing::V2rayNode::kUuid};
  auto service = devservice::FakeService::start(options);
  ASSERT_TRUE(service) << service.error().text();

  APISettings settings = builtInAPISettings();
  settings.origins = (*service)->origins();
  settings.caFile = (*service)->caFile();
  API api(settings, DeviceIdentity{"00112233445566778899aabbccddeeff", "Windows · e2e"});
  Reply login = api.Login(Context(), "demo@example.com", "demo-pass-2026");
  ASSERT_TRUE(login);
  Reply served = api.Xray(Context(), (*login.table)["token"].get<std::string>(), "");
  ASSERT_TRUE(served) << served.error->text();
  auto fetched = ordered_json::parse((*served.table)["config"].dump());

  auto adapted = coreConfig(fetched, "proxy");
  ASSERT_TRUE(adapted) << adapted.error().text();
  ASSERT_FALSE(adapted->proxyAddress.empty());
  Core core(Core::Options{home.root() / "core"});
  auto started = core.Start(adapted->config.dump(), socksPortOf(adapted->config));
  ASSERT_TRUE(started) << started.error().text() << "\n" << adapted->config.dump(2);
  EXPECT_TRUE(core.Running());

  ProbeService whoami{settings.origins, api.active(), settings.caFile};
  auto reference = IpAddress::parse("127.0.0.1");
  auto through = probe(Context(), whoami, adapted->proxyAddress, 15s, reference);
  ASSERT_TRUE(through) << through.error().text() << "\n" << core.LogTail(20);
  EXPECT_EQ((*through)["ip"], "127.0.0.2");
  EXPECT_EQ(exitCheck(*through, reference), "confirmed");

  auto direct = probe(Context(), whoami, "", 5s, std::nullopt);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*direct)["ip"], "127.0.0.1");

  core.Stop();
  EXPECT_FALSE(core.Running());
}

}  // namespace
}  // namespace mirtal
