// The client connects for real, driven through its bridge as the page drives it: the desktop
// client runs headless, signs in to the fake service over HTTPS, fetches a configuration that
// leads to a real v2ray node whose traffic leaves from 127.0.0.2, and runs its own core on it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "devservice/fake_service.h"
#include "fakes/fake_systemctl.h"
#include "fakes/headless_client.h"
#include "fakes/process_scan.h"
#include "fakes/service_copy.h"
#include "fakes/temp_folder.h"
#include "fakes/temp_home.h"
#include "fakes/v2ray_node.h"
#include "platform/values.h"
#include "service/execute.h"
#include "sysproxy/sysproxy.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::PageBridge;

// The four values of the user's proxy settings that the client switches and puts back.
struct ProxyValues {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> autoConfig;

  friend bool operator==(const ProxyValues&, const ProxyValues&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ProxyValues& v) {
    auto text = [](const auto& value) { return value ? json(*value).dump() : std::string("none"); };
    return out << "ProxyEnable " << text(v.enable) << ", ProxyServer " << text(v.server) << ", ProxyOverride "
               << text(v.bypass) << ", AutoConfigURL " << text(v.autoConfig);
  }
};

std::unique_ptr<ValueKey> internetSettings() {
  auto key = systemValueStore()->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
  if (!key) throw std::runtime_error(key.error().text());
  return std::move(*key);
}

ProxyValues userProxy() {
  auto key = internetSettings();
  return {key->readNumber("ProxyEnable").value(), key->readString("ProxyServer").value(),
          key->readString("ProxyOverride").value(), key->readString("AutoConfigURL").value()};
}

// A user whose company proxy and configuration script are in force before the client runs.
const ProxyValues kUsersOwn{1, "proxy.corp.example:3128", "*.corp.example;<local>",
                            "http://wpad.corp.example/proxy.pac"};

void setUserProxy(const ProxyValues& values) {
  auto key = internetSettings();
  ASSERT_TRUE(key->writeNumber("ProxyEnable", *values.enable));
  ASSERT_TRUE(key->writeString("ProxyServer", *values.server));
  ASSERT_TRUE(key->writeString("ProxyOverride", *values.bypass));
  ASSERT_TRUE(key->writeString("AutoConfigURL", *values.autoConfig));
}

// The service's whoami asked through an HTTP proxy, as any program that follows the user's
// proxy settings asks it.
json whoamiThrough(const std::string& origin, const fs::path& caFile, const std::string& proxyAddress) {
  httplib::Client client(origin);
  client.set_ca_cert_path(caFile.string());
  client.enable_server_certificate_verification(true);
  const auto colon = proxyAddress.rfind(':');
  client.set_proxy(proxyAddress.substr(0, colon), std::stoi(proxyAddress.substr(colon + 1)));
  auto answer = client.Get("/app/v1/whoami");
  if (!answer || answer->status != 200) return nullptr;
  return json::parse(answer->body, nullptr, false);
}

// The port of the core's local HTTP proxy inbound, read from the configuration it runs.
int httpInboundPort(const fs::path& coreFolder) {
  auto config = json::parse(readFile(coreFolder / "config.json").value_or(""), nullptr, false);
  if (!config.is_object()) return 0;
  for (const json& inbound : config.value("inbounds", json::array()))
    if (inbound.value("protocol", "") == "http") return inbound.value("port", 0);
  return 0;
}

bool startsWith(const json& state, const char* key, const std::string& prefix) {
  return state.value(key, "").starts_with(prefix);
}

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::V2rayNode::start(nodeFolder_.path());
    ASSERT_TRUE(node_) << "the v2ray node did not start";
    devservice::FakeServiceOptions options;
    options.caFile = home_.root() / "ca.pem";
    options.backend.node = devservice::Node{"127.0.0.1", node_->port(), testing::V2rayNode::kUuid};
    auto started = devservice::FakeService::start(options);
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    environment_.useService(*service_);
    setUserProxy(kUsersOwn);
  }

  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(testing::processesNaming(home_.root().string()).empty()) << "a core of the client was left";
  }

  // The client, started and signed in as the demo account.
  PageBridge& signedIn() {
    client_ = std::make_unique<testing::HeadlessClient>(environment_);
    if (!client_->waitReady(60s)) throw std::runtime_error("the client did not start: " + clientOutput());
    json signedIn = client_->bridge().call("LoginPassword", {"demo@example.com", "demo-pass-2026"});
    if (signedIn != "") throw std::runtime_error("sign-in: " + signedIn.dump());
    return client_->bridge();
  }

  // The client as the user runs it: a test run by root hands it to an ordinary account.
  void asOrdinaryUser() {
    if (::geteuid() == 0) environment_.user = testing::OrdinaryUser::nobody();
  }

  fs::path ownCoreFolder() const { return home_.root() / "cache" / "MirtalVPN" / "core"; }
  std::vector<int> ownCores() const { return testing::processesNaming(ownCoreFolder().string()); }
  std::string clientOutput() const { return readFile(environment_.output).value_or(""); }

  // Connects in proxy mode and waits for the connection.
  json connectedByProxy(PageBridge& bridge) {
    const std::size_t mark = bridge.statesSeen();
    EXPECT_EQ(bridge.call("ConnectProxy"), "");
    auto connected = bridge.waitForPhases(mark, {"connecting", "connected"}, 30s);
    if (!connected)
      throw std::runtime_error("not connected: " + json(bridge.statesSince(mark)).dump() + "\n" +
                               clientOutput());
    EXPECT_EQ(bridge.phasesSince(mark), (std::vector<std::string>{"connecting", "connected"}));
    return *connected;
  }

  testing::TempHome home_;
  testing::TempFolder nodeFolder_;
  std::optional<testing::V2rayNode> node_;
  std::unique_ptr<devservice::FakeService> service_;
  testing::ClientEnvironment environment_{home_};
  std::unique_ptr<testing::HeadlessClient> client_;
};

// Proxy mode end to end: the exit is confirmed through the core, the user's proxy points at
// the core so that other programs' traffic leaves through the node, and a disconnect puts the
// user's own settings back as they were.
TEST_F(ConnectEndToEnd, ProxyModeCarriesTheUsersTrafficAndDisconnectRestoresTheirSettings) {
  asOrdinaryUser();
  PageBridge& bridge = signedIn();

  json connected = connectedByProxy(bridge);
  EXPECT_EQ(connected["exit_check"], "confirmed");
  EXPECT_EQ(connected["via"], "proxy");
  EXPECT_EQ(connected["mode"], "proxy");
  EXPECT_EQ(connected["error"], "");
  EXPECT_EQ(connected["exit"]["ip"], "127.0.0.2");
  EXPECT_EQ(connected["exit"]["mirtal"]["exit"], "nl-ams-1");

  const int port = httpInboundPort(ownCoreFolder());
  ASSERT_NE(port, 0) << "the core runs no HTTP proxy";
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(userProxy(), (ProxyValues{1, proxyAddress, std::string(kProxyBypassList), std::nullopt}));
  json seen = whoamiThrough(service_->origins().front(), service_->caFile(), proxyAddress);
  EXPECT_EQ(seen["ip"], "127.0.0.2") << seen.dump();
  EXPECT_EQ(seen["mirtal"]["exit"], "nl-ams-1") << seen.dump();

  const std::size_t mark = bridge.statesSeen();
  bridge.call("Disconnect");
  auto idle = bridge.waitForPhases(mark, {"idle"}, 10s);
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["error"], "");
  EXPECT_EQ((*idle)["via"], "");
  EXPECT_EQ(userProxy(), kUsersOwn);
  EXPECT_FALSE(fs::exists(home_.root() / "config" / "MirtalVPN" / "proxy-backup.json"));
  EXPECT_TRUE(ownCores().empty());
}

// A core that dies is brought back once; a second death within two minutes of that reconnect
// ends the connection with the core's own code, and the user's settings are theirs again.
TEST_F(ConnectEndToEnd, ACoreThatDiesIsReconnectedOnceThenTheConnectionEndsWithItsCode) {
  asOrdinaryUser();
  PageBridge& bridge = signedIn();
  connectedByProxy(bridge);

  auto cores = ownCores();
  ASSERT_EQ(cores.size(), 1u);
  std::size_t mark = bridge.statesSeen();
  ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
  auto reconnected = bridge.waitForPhases(mark, {"connecting", "connected"}, 30s);
  ASSERT_TRUE(reconnected) << clientOutput();
  EXPECT_EQ(bridge.phasesSince(mark), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ((*reconnected)["exit_check"], "confirmed");
  cores = ownCores();
  ASSERT_EQ(cores.size(), 1u);

  mark = bridge.statesSeen();
  ASSERT_EQ(::kill(cores[0], SIGKILL), 0);
  auto ended = bridge.waitForPhases(mark, {"error"}, 30s);
  ASSERT_TRUE(ended) << clientOutput();
  EXPECT_TRUE(startsWith(*ended, "error", "core_failed")) << ended->dump();
  EXPECT_EQ((*ended)["via"], "");
  EXPECT_EQ(bridge.phasesSince(mark), (std::vector<std::string>{"error"})) << "no second reconnect";
  EXPECT_EQ(userProxy(), kUsersOwn);
  EXPECT_TRUE(ownCores().empty());
}

// TUN mode goes through the privileged service, which runs its own core. Debian's v2ray has no
// TUN inbound, so here the attempt must fail as a core failure and offer proxy mode; it must
// never claim a connection.
TEST_F(ConnectEndToEnd, TunModeReachesTheServicesCoreAndFailsHonestlyWithoutATunInbound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service host runs only as root, from a root-owned folder";
  testing::FakeSystemctl systemctl;  // whatever happens, the machine's own services stay untouched
  testing::TempFolder program("/opt");
  testing::ServiceCopy host(program.path());
  ASSERT_TRUE(host.hello(20s));
  // The client of this build, installed where its service runs from.
  environment_.executable = host.exe();
  environment_.set("MIRTAL_PIPE", host.pipe().string());
  PageBridge& bridge = signedIn();

  const std::size_t mark = bridge.statesSeen();
  const std::string code = bridge.call("Connect");
  auto failed = bridge.waitForPhases(mark, {"error"}, 10s);
  ASSERT_TRUE(failed) << clientOutput();
  EXPECT_EQ((*failed)["error"], code);
  // Usually the core refuses the TUN inbound ("core_failed: …"). When another program on the
  // machine answers on the core's local port before the core has died, the start looks done
  // and the exit probe then sees traffic leave directly: an honest failure too.
  EXPECT_TRUE(code.starts_with("core_failed") || code == "direct_exit" || code == "tun_no_traffic") << code;
  EXPECT_EQ((*failed)["offer_proxy"], true);
  EXPECT_EQ((*failed)["mode"], "tun");
  EXPECT_EQ(bridge.phasesSince(mark), (std::vector<std::string>{"connecting", "error"}));

  const fs::path serviceCores = serviceCoreDir(program / "mirtalvpn");
  auto ran = json::parse(readFile(serviceCores / "config.json").value_or(""), nullptr, false);
  ASSERT_TRUE(ran.is_object()) << "the service's core never got a configuration";
  EXPECT_EQ(ran["inbounds"][0]["protocol"], "tun");
  EXPECT_TRUE(testing::processesNaming(serviceCores.string()).empty());
  EXPECT_TRUE(ownCores().empty());
  EXPECT_EQ(userProxy(), kUsersOwn);
}

}  // namespace
}  // namespace mirtal
