#include "connection/node_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "devservice/fake_service.h"
#include "fakes/tcp_listener.h"
#include "platform/net.h"
#include "util/web_address.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::TcpListener;

json outbound(std::string tag, std::string protocol, json server, json stream = json::object()) {
  json settings = protocol == "vless" || protocol == "vmess"          ? json{{"vnext", {server}}}
                  : protocol == "trojan" || protocol == "shadowsocks" ? json{{"servers", {server}}}
                                                                      : server;
  return {{"tag", tag}, {"protocol", protocol}, {"settings", settings}, {"streamSettings", stream}};
}

json at(int port, std::string address = "127.0.0.1") { return {{"address", address}, {"port", port}}; }

std::map<std::string, NodeProbe> byTag(const std::vector<NodeProbe>& probes) {
  std::map<std::string, NodeProbe> m;
  for (const auto& p : probes) m[p.Tag] = p;
  return m;
}

// TLS nodes are the fake service's first origin: a certificate for "localhost" and 127.0.0.1
// from the service's own authority.
class NodeProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    devservice::FakeServiceOptions options;
    options.ports = {0};
    auto started = devservice::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    trusting.extraRootsFile = service->caFile();
    tlsPort = parseWebAddress(service->origins().front())->port;
  }

  std::unique_ptr<devservice::FakeService> service;
  NodeProbeOptions trusting;
  int tlsPort = 0;
};

TEST_F(NodeProbes, EachNodeGetsItsOutcome) {
  TcpListener plain(TcpListener::Behaviour::hold);
  TcpListener refusing(TcpListener::Behaviour::refuse);
  TcpListener resetting(TcpListener::Behaviour::reset);
  TcpListener closing(TcpListener::Behaviour::close);
  TcpListener udpOnly(TcpListener::Behaviour::hold);

  json tlsStream = {{"network", "tcp"}, {"security", "tls"}};
  json config = {
      {"outbounds",
       {
           outbound("trojan-tls", "trojan", at(tlsPort), tlsStream),
           outbound("vless-tls-name", "vless", at(tlsPort),
                    {{"security", "tls"}, {"tlsSettings", {{"serverName", "localhost"}}}}),
           outbound("wrong-name", "vless", at(tlsPort),
                    {{"security", "tls"}, {"tlsSettings", {{"serverName", "elsewhere.example"}}}}),
           outbound("reality", "vless", at(plain.port()), {{"network", "tcp"}, {"security", "reality"}}),
           outbound("plain", "shadowsocks", at(plain.port())),
           outbound("refused", "vmess", at(refusing.port()), tlsStream),
           outbound("reset", "trojan", at(resetting.port()), tlsStream),
           outbound("closed", "trojan", at(closing.port()), tlsStream),
           outbound("kcp", "vmess", at(udpOnly.port()), {{"network", "kcp"}}),
           outbound("hysteria", "hysteria2", at(udpOnly.port())),
           outbound("port-zero", "vless", at(0)),
           outbound("no-address", "vless", {{"port", 443}}),
           {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", at(plain.port())}},
           {{"tag", "block"}, {"protocol", "blackhole"}},
           "not an object",
       }}};

  // Every node here answers at once; the deadline is only a guard.
  auto probes = byTag(probeNodes(Context().withTimeout(20s), config, trusting));

  struct Expect {
    std::string tcp, tls;
  };
  std::map<std::string, Expect> expected = {
      {"trojan-tls", {"ok", "ok"}},
      {"vless-tls-name", {"ok", "ok"}},
      {"wrong-name", {"ok", "error"}},
      {"reality", {"ok", "requires_reality_client"}},
      {"plain", {"ok", "not_configured"}},
      {"refused", {"refused", "not_attempted"}},
      {"reset", {"ok", "RST"}},
      {"closed", {"ok", "EOF"}},
      {"kcp", {"udp_transport", "udp_transport"}},
      {"hysteria", {"udp_transport", "udp_transport"}},
  };
  ASSERT_EQ(probes.size(), expected.size());
  for (const auto& [tag, want] : expected) {
    const NodeProbe& p = probes[tag];
    EXPECT_EQ(p.TCP, want.tcp) << tag;
    EXPECT_EQ(p.TLS, want.tls) << tag;
  }
  EXPECT_EQ(toJson(probes["reality"]).dump(),
            nlohmann::ordered_json::parse(R"({"tag":"reality","host":"127.0.0.1","port":)" +
                                          std::to_string(plain.port()) +
                                          R"(,"transport":"tcp","security":"reality","tcp":"ok","tcp_ms":)" +
                                          std::to_string(probes["reality"].TCPMillis) +
                                          R"(,"tls":"requires_reality_client","tls_ms":0})")
                .dump());
  EXPECT_EQ(probes["kcp"].TCPMillis, 0);
  EXPECT_EQ(udpOnly.accepted(), 0);
}

TEST_F(NodeProbes, CertificateTheSystemDoesNotTrustIsAnError) {
  json config = {{"outbounds", {outbound("n", "trojan", at(tlsPort), {{"security", "tls"}})}}};
  auto probes = probeNodes(Context().withTimeout(3s), config);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].TCP, "ok");
  EXPECT_EQ(probes[0].TLS, "error");
}

TEST_F(NodeProbes, NodesThatNeverAnswerTimeOutAtTheDeadline) {
  TcpListener queueFull(TcpListener::Behaviour::neverAccept);
  // Fill the listener's queue so that the probe's connection is never answered.
  std::vector<TcpConnection> fillers;
  for (int i = 0; i < 4; ++i)
    if (auto c = dialTcp(Context().withTimeout(100ms), "127.0.0.1", queueFull.port()))
      fillers.push_back(std::move(*c));
  TcpListener silent(TcpListener::Behaviour::hold);

  json config = {{"outbounds",
                  {outbound("no-answer", "vless", at(queueFull.port())),
                   outbound("no-handshake", "trojan", at(silent.port()), {{"security", "tls"}})}}};
  auto probes = byTag(probeNodes(Context().withTimeout(600ms), config));
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes["no-answer"].TCP, "timeout");
  EXPECT_EQ(probes["no-answer"].TLS, "not_attempted");
  EXPECT_GE(probes["no-answer"].TCPMillis, 400);  // measured to the deadline, less its own start-up
  EXPECT_EQ(probes["no-handshake"].TCP, "ok");
  EXPECT_EQ(probes["no-handshake"].TLS, "timeout");
  EXPECT_GE(probes["no-handshake"].TCPMillis + probes["no-handshake"].TLSMillis, 400);
}

TEST_F(NodeProbes, FastNodesComeFirstAndCancellationEndsTheRest) {
  TcpListener silent(TcpListener::Behaviour::hold);
  TcpListener refusing(TcpListener::Behaviour::refuse);
  json config = {{"outbounds",
                  {outbound("slow", "trojan", at(silent.port()), {{"security", "tls"}}),
                   outbound("fast", "trojan", at(refusing.port()), {{"security", "tls"}})}}};
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(1s);
    ctx.cancel();
  });
  auto probes = probeNodes(ctx, config);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].Tag, "fast");
  EXPECT_EQ(probes[1].Tag, "slow");
  EXPECT_EQ(probes[1].TLS, "canceled");
}

TEST(NodeProbeStatus, ErrorsBecomeStatusWords) {
  std::pair<std::optional<Error>, const char*> cases[] = {
      {std::nullopt, "ok"},
      {Error("canceled"), "canceled"},
      {Error("deadline_exceeded"), "timeout"},
      {Error("timeout"), "timeout"},
      {Error("connection_reset"), "RST"},
      {Error("connection_refused"), "refused"},
      {Error("eof"), "EOF"},
      {Error("network_error: certificate: unable to get local issuer certificate"), "error"},
  };
  for (const auto& [error, word] : cases)
    EXPECT_EQ(nodeProbeStatus(error), word) << (error ? error->text() : "");
}

TEST(NodeProbesConfig, ConfigurationWithoutOutboundsHasNothingToProbe) {
  for (const char* text : {"{}", R"({"outbounds": {}})", "[]", "null"})
    EXPECT_TRUE(probeNodes(Context(), json::parse(text)).empty()) << text;
}

}  // namespace
}  // namespace mirtal
