#include "connection/core_config.h"

#include <gtest/gtest.h>

#include "fakes/tcp_listener.h"

namespace mirtal {
namespace {

using nlohmann::ordered_json;

// Holds a loopback port the way another program would.
using HeldPort = testing::TcpListener;
constexpr auto kHeld = testing::TcpListener::Behaviour::neverAccept;

ordered_json served(int socksPort) {
  return ordered_json{
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "xray0"}}}},
        {{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socksPort}}}},
      {"outbounds",
       {{{"tag", "proxy"}, {"protocol", "vless"}}, {{"tag", "direct"}, {"protocol", "freedom"}}}},
      {"routing",
       {{"rules",
         {{{"inboundTag", {"tun-in"}}, {"outboundTag", "proxy"}},
          {{"inboundTag", {"socks-in"}}, {"outboundTag", "proxy"}},
          {{"inboundTag", {"api-in"}}, {"outboundTag", "direct"}},
          {{"inboundTag", {7, "tun-in", "socks-in"}}, {"outboundTag", "proxy"}},
          {{"inboundTag", "tun-in"}, {"outboundTag", "direct"}},
          "not a rule"}}}},
      {"burstObservatory", {{"subjectSelector", {"proxy"}}, {"pingConfig", {{"timeout", "2s"}}}}},
  };
}

int freePort() { return freeLocalPort().value(); }

TEST(CoreConfig, TunModeOnlyLengthensTheHealthCheckWhenPortsAreFree) {
  ordered_json fetched = served(freePort());
  ordered_json before = fetched;
  auto built = coreConfig(fetched, "tun");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->proxyAddress, "");
  ordered_json expected = before;
  expected["burstObservatory"]["pingConfig"]["timeout"] = "5s";
  EXPECT_EQ(built->config, expected);
  EXPECT_EQ(built->config.dump(), expected.dump()) << "key order kept";
  EXPECT_EQ(fetched, before);
}

TEST(CoreConfig, TakenLocalPortsMoveOnlyWhenNumeric) {
  HeldPort held(kHeld);
  ordered_json fetched = served(held.port());
  fetched["inbounds"].push_back(
      {{"tag", "text-port"}, {"protocol", "http"}, {"port", std::to_string(held.port())}});
  fetched["inbounds"].push_back({{"tag", "door"}, {"protocol", "dokodemo-door"}, {"port", held.port()}});
  fetched["inbounds"].push_back(
      {{"tag", "float"}, {"protocol", "socks"}, {"port", static_cast<double>(held.port())}});
  ordered_json before = fetched;

  auto built = coreConfig(fetched, "tun");
  ASSERT_TRUE(built);
  const ordered_json& inbounds = built->config["inbounds"];
  ASSERT_EQ(inbounds.size(), 5u);
  EXPECT_EQ(inbounds[0]["protocol"], "tun");
  EXPECT_TRUE(inbounds[1]["port"].is_number_integer());
  EXPECT_NE(inbounds[1]["port"], held.port());
  EXPECT_EQ(inbounds[2]["port"], std::to_string(held.port())) << "a port given as text is not tested";
  EXPECT_EQ(inbounds[3]["port"], held.port()) << "only socks and http inbounds are tested";
  EXPECT_NE(inbounds[4]["port"], held.port()) << "a port parsed as a fraction is a port too";
  EXPECT_EQ(fetched, before);
}

TEST(CoreConfig, ProxyModeSwapsTheTunInboundForALocalHttpProxy) {
  ordered_json fetched = served(freePort());
  ordered_json before = fetched;
  auto built = coreConfig(fetched, "proxy");
  ASSERT_TRUE(built);
  const ordered_json& inbounds = built->config["inbounds"];
  ASSERT_EQ(inbounds.size(), 2u);
  EXPECT_EQ(inbounds[0]["tag"], "socks-in");
  const ordered_json& added = inbounds[1];
  int port = added["port"].get<int>();
  ordered_json expected = {
      {"tag", "http-in"},
      {"listen", "127.0.0.1"},
      {"port", port},
      {"protocol", "http"},
      {"settings", ordered_json::object()},
      {"sniffing", {{"enabled", true}, {"routeOnly", false}, {"destOverride", {"http", "tls", "quic"}}}},
  };
  EXPECT_EQ(added.dump(), expected.dump());
  EXPECT_EQ(built->proxyAddress, "127.0.0.1:" + std::to_string(port));

  const ordered_json& rules = built->config["routing"]["rules"];
  EXPECT_EQ(rules[0]["inboundTag"], ordered_json({"tun-in", "http-in"}));
  EXPECT_EQ(rules[1]["inboundTag"], ordered_json({"socks-in", "http-in"}));
  EXPECT_EQ(rules[2]["inboundTag"], ordered_json({"api-in"})) << "a tag no inbound bears";
  EXPECT_EQ(rules[3]["inboundTag"], ordered_json({7, "tun-in", "socks-in", "http-in"})) << "added once";
  EXPECT_EQ(rules[4]["inboundTag"], "tun-in") << "not a list";
  EXPECT_EQ(rules[5], "not a rule");
  EXPECT_EQ(built->config["burstObservatory"]["pingConfig"]["timeout"], "5s");
  EXPECT_EQ(fetched, before);
}

TEST(CoreConfig, OddlyShapedConfigurationsAreAdaptedNotRejected) {
  struct Case {
    ordered_json fetched;
    const char* mode;
    ordered_json inboundTags;  // of the result, in order
    ordered_json timeout;      // burstObservatory.pingConfig.timeout of the result
  } cases[] = {
      {ordered_json::object(), "tun", ordered_json::array(), nullptr},
      {ordered_json::object(), "proxy", {"http-in"}, nullptr},
      {{{"inbounds", {1, "two", nullptr, {{"tag", "a"}, {"protocol", "tun"}}}}}, "tun", {"a"}, nullptr},
      {{{"inbounds", {1, {{"tag", "a"}, {"protocol", "tun"}}}}}, "proxy", {"http-in"}, nullptr},
      {{{"inbounds", "none"}, {"burstObservatory", {{"pingConfig", {{"timeout", "3s"}}}}}},
       "tun",
       ordered_json::array(),
       "3s"},
      {{{"burstObservatory", {{"pingConfig", {{"timeout", "2s "}}}}}}, "tun", ordered_json::array(), "2s "},
      {{{"burstObservatory", {{"pingConfig", "2s"}}}}, "tun", ordered_json::array(), nullptr},
  };
  for (const Case& c : cases) {
    auto built = coreConfig(c.fetched, c.mode);
    ASSERT_TRUE(built) << c.fetched;
    ordered_json tags = ordered_json::array();
    for (const ordered_json& inbound : built->config["inbounds"]) tags.push_back(inbound["tag"]);
    EXPECT_EQ(tags, c.inboundTags) << c.fetched << " " << c.mode;
    ordered_json timeout = built->config.value(ordered_json::json_pointer("/burstObservatory/pingConfig/timeout"), ordered_json());
    EXPECT_EQ(timeout, c.timeout) << c.fetched;
  }
}

TEST(CoreConfig, LocalPortTests) {
  HeldPort held(kHeld);
  EXPECT_TRUE(portBusy(held.port()));
  int free = freePort();
  EXPECT_GT(free, 0);
  EXPECT_FALSE(portBusy(free));
  EXPECT_TRUE(portBusy(-1));
  EXPECT_TRUE(portBusy(70000));
}

}  // namespace
}  // namespace mirtal
