#include "service/sanitize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirtal {
namespace {

using nlohmann::json;

json sanitized(const std::string& config) {
  auto result = sanitizeServiceConfig(config);
  if (!result) return json("error: " + result.error().text());
  return json::parse(*result);
}

TEST(SanitizeServiceConfig, Table) {
  struct Case {
    std::string name;
    json input;
    json expected;
  };
  const json outbounds =
      json::parse(R"([{"protocol":"vless","settings":{"vnext":[{"address":"1.2.3.4"}]}}])");
  const std::vector<Case> cases = {
      {"empty object", json::object(), json::parse(R"({"log":{"loglevel":"warning"},"inbounds":[]})")},
      {"unknown sections dropped, known ones passed through",
       {{"api", {{"tag", "api"}}},
        {"stats", json::object()},
        {"transport", json::object()},
        {"outbounds", outbounds},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"routing", {{"rules", json::array()}}},
        {"policy", {{"levels", json::object()}}},
        {"observatory", {{"x", 1}}},
        {"burstObservatory", {{"y", 2}}},
        {"Log", "case matters"}},
       {{"outbounds", outbounds},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"routing", {{"rules", json::array()}}},
        {"policy", {{"levels", json::object()}}},
        {"observatory", {{"x", 1}}},
        {"burstObservatory", {{"y", 2}}},
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array()}}},
      {"log level kept, log files dropped",
       {{"log", {{"loglevel", "debug"}, {"access", "/etc/passwd"}, {"error", "C:\\x.log"}}}},
       {{"log", {{"loglevel", "debug"}}}, {"inbounds", json::array()}}},
      {"unknown log level",
       {{"log", {{"loglevel", "verbose"}}}},
       {{"log", {{"loglevel", "warning"}}}, {"inbounds", json::array()}}},
      {"log level of the wrong type",
       {{"log", {{"loglevel", 3}}}},
       {{"log", {{"loglevel", "warning"}}}, {"inbounds", json::array()}}},
      {"log not an object",
       {{"log", "debug"}},
       {{"log", {{"loglevel", "warning"}}}, {"inbounds", json::array()}}},
      {"inbounds not a list",
       {{"inbounds", {{"protocol", "socks"}}}},
       {{"log", {{"loglevel", "warning"}}}, {"inbounds", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitized(c.input.dump()), c.expected);
  }
}

TEST(SanitizeServiceConfig, KeepsOnlyLocalInboundsOfKnownProtocols) {
  struct Case {
    json inbound;
    std::optional<json> listen;  // the kept inbound's "listen"; nullopt when the inbound is dropped
    bool keptAsItIs = false;     // kept unchanged, with no "listen" of its own
  };
  const std::vector<Case> cases = {
      {{{"protocol", "http"}, {"listen", "0.0.0.0"}}, "127.0.0.1"},
      {{{"protocol", "http"}, {"listen", "::"}}, "127.0.0.1"},
      {{{"protocol", "http"}, {"listen", "localhost"}}, "127.0.0.1"},
      {{{"protocol", "http"}, {"listen", "192.168.1.5"}}, "127.0.0.1"},
      {{{"protocol", "http"}, {"listen", "127.0.0.2"}}, "127.0.0.2"},
      {{{"protocol", "http"}, {"listen", "::1"}}, "::1"},
      {{{"protocol", "dokodemo-door"}, {"listen", "::ffff:127.0.0.1"}}, "::ffff:127.0.0.1"},
      {{{"protocol", "socks"}}, "127.0.0.1"},
      {{{"protocol", "socks"}, {"listen", 7}}, "127.0.0.1"},
      {{{"protocol", "socks"}, {"listen", "/run/x.sock"}}, std::nullopt},
      {{{"protocol", "socks"}, {"listen", "@abstract"}}, std::nullopt},
      {{{"protocol", "socks"}, {"listen", "\\\\.\\pipe\\x"}}, std::nullopt},
      {{{"protocol", "tun"}, {"listen", "/dev/net/tun"}}, std::nullopt},
      {{{"protocol", "tun"}, {"listen", "10.0.0.1"}}, "10.0.0.1"},
      {{{"protocol", "tun"}}, std::nullopt, true},
      {{{"protocol", "vmess"}, {"listen", "127.0.0.1"}}, std::nullopt},
      {{{"protocol", "SOCKS"}}, std::nullopt},
      {{{"listen", "127.0.0.1"}}, std::nullopt},
      {"socks", std::nullopt},
      {json::array({"socks"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inbound.dump());
    json config = {{"inbounds", {c.inbound}}};
    json inbounds = sanitized(config.dump())["inbounds"];
    if (c.listen) {
      ASSERT_EQ(inbounds.size(), 1u);
      EXPECT_EQ(inbounds[0]["listen"], *c.listen);
      EXPECT_EQ(inbounds[0]["protocol"], c.inbound["protocol"]);
    } else if (c.keptAsItIs) {
      EXPECT_EQ(inbounds, json::array({c.inbound}));
    } else {
      EXPECT_EQ(inbounds, json::array());
    }
  }
}

TEST(SanitizeServiceConfig, InboundsKeepTheirOrderAndOtherKeys) {
  json config = json::parse(R"({"inbounds":[
      {"tag":"socks-in","protocol":"socks","listen":"0.0.0.0","port":10808,"settings":{"udp":true}},
      {"tag":"bad","protocol":"vmess"},
      {"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":10809}]})");
  EXPECT_EQ(sanitized(config.dump())["inbounds"], json::parse(R"([
      {"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808,"settings":{"udp":true}},
      {"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":10809}])"));
}

// What a root core must not do for a local user: connect to or create a Unix socket of the
// user's choosing (the system bus would take orders from root), or read a file they name.
TEST(SanitizeServiceConfig, NoSocketPathsOrCertificateFilesInInboundsOrOutbounds) {
  const json socketPaths[] = {
      {{"network", "domainsocket"}, {"dsSettings", {{"path", "/run/dbus/system_bus_socket"}}}},
      {{"network", "ds"}},
      {{"network", "DomainSocket"}},
      {{"network", "tcp"}, {"dsSettings", {{"path", "/run/systemd/private"}}}},
  };
  for (const json& stream : socketPaths) {
    SCOPED_TRACE(stream.dump());
    json config = {
        {"inbounds", {{{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"streamSettings", stream}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"streamSettings", stream}}, {{"protocol", "blackhole"}}}}};
    json cleaned = sanitized(config.dump());
    EXPECT_EQ(cleaned["inbounds"], json::array());
    EXPECT_EQ(cleaned["outbounds"], json::parse(R"([{"protocol":"blackhole"}])"));
  }

  json tls = {{"certificates",
               {{{"certificateFile", "/etc/shadow"}, {"keyFile", "/root/key.pem"}, {"usage", "verify"}},
                {{"certificate", {"-----BEGIN CERTIFICATE-----"}}, {"key", {"-----BEGIN KEY-----"}}}}}};
  json inline_ = {{"certificates",
                   {{{"usage", "verify"}}, {{"certificate", {"-----BEGIN CERTIFICATE-----"}}, {"key", {"-----BEGIN KEY-----"}}}}}};
  json config = {
      {"inbounds", {{{"protocol", "http"}, {"streamSettings", {{"security", "tls"}, {"tlsSettings", tls}}}}}},
      {"outbounds",
       {{{"protocol", "vless"}, {"streamSettings", {{"network", "ws"}, {"tlsSettings", tls}, {"xtlsSettings", tls}}}},
        "not an object"}}};
  json cleaned = sanitized(config.dump());
  EXPECT_EQ(cleaned["inbounds"][0]["streamSettings"]["tlsSettings"], inline_);
  EXPECT_EQ(cleaned["outbounds"][0]["streamSettings"],
            json({{"network", "ws"}, {"tlsSettings", inline_}, {"xtlsSettings", inline_}}));
  EXPECT_EQ(cleaned["outbounds"][1], "not an object");
}

TEST(SanitizeServiceConfig, RefusesAnythingButAnObjectWithoutFailingOtherwise) {
  const std::vector<std::string> refused = {
      "",
      "null",
      "[]",
      "[{\"log\":{}}]",
      "\"text\"",
      "42",
      "{",
      "{\"log\":}",
      "not json",
      "{\"a\":1} {\"b\":2}",
      "{\"a\":\"\xc3\x28\"}",
      "{\"dns\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}",
  };
  for (const auto& input : refused) {
    SCOPED_TRACE(input.substr(0, 40));
    auto result = sanitizeServiceConfig(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "bad_config");
  }
  // Odd but well-formed input is repaired, never refused.
  const std::vector<std::string> repaired = {
      R"({"log":null,"inbounds":null})",
      R"({"inbounds":[null,1,"x",[],{"protocol":null},{"protocol":"http","listen":null}]})",
      "{\"routing\":{\"domain\":\"" + std::string(3'000'000, 'x') + "\"}}",
      "{\"policy\":" + std::string(500, '[') + std::string(500, ']') + "}",
  };
  for (const auto& input : repaired) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_TRUE(sanitizeServiceConfig(input));
  }
}

}  // namespace
}  // namespace mirtal
