#include "service/sanitize.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "fakes/core_view.h"
#include "service/core_json.h"

namespace mirtal {
namespace {

using nlohmann::json;
using testing::coreViolations;

json sanitized(const std::string& config) {
  auto result = sanitizeServiceConfig(config);
  if (!result) return json("error: " + result.error().text());
  return json::parse(*result);
}

bool refused(const std::string& config) {
  auto result = sanitizeServiceConfig(config);
  return !result && result.error().text().starts_with("bad_config: ");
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
        {"Stats", json::object()},
        {"tranſport", json::object()},
        {"outbounds", outbounds},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"routing", {{"rules", json::array()}}},
        {"policy", {{"levels", json::object()}}},
        {"observatory", {{"x", 1}}},
        {"burstObservatory", {{"y", 2}}}},
       {{"outbounds", outbounds},
        {"dns", {{"servers", {"1.1.1.1"}}}},
        {"routing", {{"rules", json::array()}}},
        {"policy", {{"levels", json::object()}}},
        {"observatory", {{"x", 1}}},
        {"burstObservatory", {{"y", 2}}},
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array()}}},
      {"sections spelled as the core reads them keep their own spelling's meaning",
       {{"LOG", {{"LogLevel", "debug"}}}, {"OutBounds", outbounds}, {"DNS", {{"servers", {"1.1.1.1"}}}}},
       {{"log", {{"loglevel", "debug"}}},
        {"outbounds", outbounds},
        {"dns", {{"servers", {"1.1.1.1"}}}},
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
      {{{"protocol", "http"}, {"LISTEN", "0.0.0.0"}}, "127.0.0.1"},
      {{{"protocol", "http"}, {"liſten", "0.0.0.0"}}, "127.0.0.1"},
      {{{"protocol", "dokodemo-door"}, {"listen", "::ffff:127.0.0.1"}}, "::ffff:127.0.0.1"},
      {{{"protocol", "socks"}}, "127.0.0.1"},
      {{{"protocol", "socks"}, {"listen", 7}}, "127.0.0.1"},
      {{{"protocol", "socks"}, {"listen", "/run/x.sock"}}, std::nullopt},
      {{{"protocol", "socks"}, {"Listen", "@abstract"}}, std::nullopt},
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
      EXPECT_EQ(inbounds[0].size(), 2u) << "one spelling of each key";
    } else if (c.keptAsItIs) {
      EXPECT_EQ(inbounds, json::array({c.inbound}));
    } else {
      EXPECT_EQ(inbounds, json::array());
    }
  }
}

TEST(SanitizeServiceConfig, InboundsKeepTheirOrderAndWhatALocalInboundIsMadeOf) {
  json config = json::parse(R"({"inbounds":[
      {"tag":"socks-in","protocol":"socks","listen":"0.0.0.0","port":10808,"settings":{"udp":true},
       "streamSettings":{"sockopt":{"tproxy":"tproxy"}},"allocate":{"strategy":"always"}},
      {"tag":"bad","protocol":"vmess"},
      {"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":"10809",
       "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}]})");
  EXPECT_EQ(sanitized(config.dump())["inbounds"], json::parse(R"([
      {"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808,"settings":{"udp":true}},
      {"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":"10809",
       "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}])"));
}

// A configuration as the service serves it passes whole: every protocol, transport and
// security it uses is one a root core may run.
TEST(SanitizeServiceConfig, AServedConfigurationPassesUnchanged) {
  json served = json::parse(R"({
    "log":{"loglevel":"warning"},
    "dns":{"servers":["1.1.1.1",{"address":"8.8.8.8","domains":["geosite:google","ext:geosite.dat:cn"]}],
           "hosts":{"example.com":"1.2.3.4"}},
    "inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"mirtal0","mtu":1500},
                 "sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}},
                {"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808,"settings":{"udp":true}}],
    "outbounds":[
      {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"nl.example.net","port":443,
         "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","encryption":"none"}]}]},
       "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com",
         "fingerprint":"chrome","publicKey":"abc","shortId":"01"},"sockopt":{"tcpFastOpen":true}}},
      {"tag":"ws","protocol":"trojan","settings":{"servers":[{"address":"de.example.net","port":443,"password":"p"}]},
       "streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/ws"},
         "tlsSettings":{"serverName":"de.example.net","alpn":["h2"],
           "certificates":[{"usage":"verify","certificate":["-----BEGIN CERTIFICATE-----"]}]}}},
      {"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIP"}},
      {"tag":"block","protocol":"blackhole"},
      {"tag":"dns-out","protocol":"dns"}],
    "routing":{"domainStrategy":"IPIfNonMatch","rules":[
      {"type":"field","inboundTag":["tun-in"],"port":53,"outboundTag":"dns-out"},
      {"type":"field","domain":["geosite:category-ads-all","ext:geosite.dat:ru"],"outboundTag":"block"},
      {"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]},
    "policy":{"levels":{"0":{"handshake":4}}},
    "burstObservatory":{"subjectSelector":["proxy"],"pingConfig":{"destination":"https://www.example.com","timeout":"5s"}}
  })");
  EXPECT_EQ(sanitized(served.dump()), served);
}

// What a root core must not do for a local user: reach a Unix socket (the system bus would
// take orders from root), read or write a file the user names, listen where only root may,
// set socket options that need root, or run protocols and transports no VPN service serves.
TEST(SanitizeServiceConfig, RefusesWhatARootCoreMustNotDo) {
  auto outbound = [](json stream) {
    return json{{"outbounds", {{{"protocol", "vless"}, {"streamSettings", std::move(stream)}}}}};
  };
  const std::vector<std::pair<std::string, json>> cases = {
      {"Unix socket transport", outbound({{"network", "domainsocket"}})},
      {"its short name", outbound({{"network", "ds"}})},
      {"in another case", outbound({{"network", "DomainSocket"}})},
      {"a lower-casing that only the core does", outbound({{"network", "domaİnsocket"}})},
      {"socket settings on another transport",
       outbound({{"network", "tcp"}, {"dsSettings", {{"path", "/x"}}}})},
      {"an unknown transport", outbound({{"network", "unix"}})},
      {"a transport that is not a name", outbound({{"network", {"tcp"}}})},
      {"an unknown security", outbound({{"security", "file"}})},
      {"the download half of a split transport",
       outbound(
           {{"network", "xhttp"}, {"xhttpSettings", {{"downloadSettings", {{"network", "domainsocket"}}}}}})},
      {"a certificate file",
       outbound({{"tlsSettings", {{"certificates", {{{"certificateFile", "/etc/shadow"}}}}}}})},
      {"a key file", outbound({{"tlsSettings", {{"certificates", {{{"keyFile", "/root/key.pem"}}}}}}})},
      {"a key log written by the core", outbound({{"tlsSettings", {{"masterKeyLog", "/etc/cron.d/x"}}}})},
      {"a packet mark", outbound({{"sockopt", {{"mark", 255}}}})},
      {"binding to a device", outbound({{"sockopt", {{"interface", "eth0"}}}})},
      {"transparent proxying", outbound({{"sockopt", {{"tproxy", "tproxy"}}}})},
      {"raw socket options", outbound({{"sockopt", {{"customSockopt", json::array()}}}})},
      {"congestion modules", outbound({{"sockopt", {{"tcpcongestion", "bbr"}}}})},
      {"an unknown outbound protocol", {{"outbounds", {{{"protocol", "vless2"}}}}}},
      {"an outbound protocol only the core lower-cases", {{"outbounds", {{{"protocol", "blac\u212ahole"}}}}}},
      {"an outbound without a protocol", {{"outbounds", {{{"tag", "x"}}}}}},
      {"a privileged port", {{"inbounds", {{{"protocol", "socks"}, {"port", 53}}}}}},
      {"a privileged port as text", {{"inbounds", {{{"protocol", "http"}, {"port", "631"}}}}}},
      {"a port range", {{"inbounds", {{{"protocol", "http"}, {"port", "1000-2000"}}}}}},
      {"a port from the environment", {{"inbounds", {{{"protocol", "http"}, {"port", "env:PORT"}}}}}},
      {"a port out of range", {{"inbounds", {{{"protocol", "http"}, {"port", 70000}}}}}},
      {"an asset path in routing", {{"routing", {{"rules", {{{"domain", {"ext:/etc/shadow:x"}}}}}}}}},
      {"a way out of the asset folder", {{"routing", {{"rules", {{{"ip", {"ext:../../etc/passwd:x"}}}}}}}}},
      {"a Windows path", {{"dns", {{"servers", {{{"domains", {"ext:C:\\secret.dat:x"}}}}}}}}},
      {"a separator", {{"dns", {{"servers", {{{"expectIPs", {"EXT:sub/geo.dat:x"}}}}}}}}},
      {"a hidden file", {{"routing", {{"rules", {{{"domain", {"ext-domain:.ssh:x"}}}}}}}}},
      {"an empty name", {{"routing", {{"rules", {{{"domain", {"ext::x"}}}}}}}}},
      {"an asset path as a key", {{"dns", {{"hosts", {{"ext:/etc/hosts:x", "1.2.3.4"}}}}}}},
  };
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(refused(config.dump())) << sanitized(config.dump());
  }
}

// The core takes "listen", "Listen" and "liſten" for one key, and the later one wins: a
// configuration that spells one key twice is refused, in either order.
TEST(SanitizeServiceConfig, RefusesTwoSpellingsOfOneKey) {
  const std::vector<std::string> refusedTexts = {
      R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","LISTEN":"0.0.0.0"}]})",
      R"({"inbounds":[{"protocol":"socks","LISTEN":"0.0.0.0","listen":"127.0.0.1"}]})",
      R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","listen":"0.0.0.0"}]})",
      R"({"inbounds":[{"protocol":"socks","protocol":"vmess"}]})",
      R"({"outbounds":[{"protocol":"vless","streamSettings":{"security":"tls","ſecurity":"none"}}]})",
      R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp"},"ſtreamſettings":{"network":"domainsocket"}}]})",
      R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp","NETWORK":"domainsocket"}}]})",
      "{\"outbounds\":[{\"protocol\":\"vless\",\"streamSettings\":{\"tlsSettings\":{\"certificates\":[{"
      "\"\xe2\x84\xaa"
      "eyfile\":\"a\",\"keyFile\":\"b\"}]}}}]}",
      R"({"routing":{"rules":[]},"ROUTING":{"rules":[]}})",
      R"({"dns":{"hosts":{"a.example":"1.1.1.1","A.example":"2.2.2.2"}}})",
  };
  for (const auto& text : refusedTexts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(refused(text));
  }
}

// Guarded keys in any spelling the core accepts, at every level the core reads them: the
// result is either refused or safe as the core reads it.
TEST(SanitizeServiceConfig, GuardedKeysInEverySpelling) {
  // Spells a key the way the core would still read it.
  const std::vector<std::function<std::string(std::string)>> spellings = {
      [](std::string key) { return key; },
      [](std::string key) {
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return key;
      },
      [](std::string key) {
        key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
        return key;
      },
      [](std::string key) {
        std::string out;
        for (char c : key)
          out += c == 's' || c == 'S'   ? std::string("\xc5\xbf")
                 : c == 'k' || c == 'K' ? std::string("\xe2\x84\xaa")
                                        : std::string(1, c);
        return out;
      },
  };
  // Each template names the guarded key as KEY; the value is what the core must not get.
  const std::vector<std::string> templates = {
      R"({"KEY":{"tag":"api","services":["HandlerService"]}})",  // api
      R"({"log":{"KEY":"/etc/cron.d/x"}})",                      // access
      R"({"inbounds":[{"protocol":"socks","KEY":"0.0.0.0","port":1080}]})",
      R"({"inbounds":[{"KEY":"vmess","listen":"127.0.0.1"}]})",
      R"({"inbounds":[{"protocol":"socks","KEY":53}]})",
      R"({"inbounds":[{"protocol":"socks","KEY":{"sockopt":{"tproxy":"tproxy"}}}]})",
      R"({"outbounds":[{"protocol":"freedom","KEY":{"network":"domainsocket"}}]})",
      R"({"outbounds":[{"protocol":"freedom","streamSettings":{"KEY":"domainsocket"}}]})",
      R"({"outbounds":[{"protocol":"freedom","streamSettings":{"KEY":{"path":"/run/dbus/system_bus_socket"}}}]})",
      R"({"outbounds":[{"protocol":"freedom","streamSettings":{"KEY":{"mark":255}}}]})",
      R"({"outbounds":[{"protocol":"freedom","streamSettings":{"tlsSettings":{"certificates":[{"KEY":"/etc/shadow"}]}}}]})",
      R"({"outbounds":[{"protocol":"freedom","streamSettings":{"tlsSettings":{"KEY":"/etc/x"}}}]})",
  };
  const std::vector<std::string> keys = {"api",        "access",         "listen",          "protocol",
                                         "port",       "streamSettings", "streamSettings",  "network",
                                         "dsSettings", "sockopt",        "certificateFile", "masterKeyLog"};
  ASSERT_EQ(templates.size(), keys.size());
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (const auto& spell : spellings) {
      std::string text = templates[i];
      text.replace(text.find("KEY"), 3, spell(keys[i]));
      SCOPED_TRACE(text);
      auto result = sanitizeServiceConfig(text);
      if (result) {
        EXPECT_EQ(coreViolations(*result), std::vector<std::string>{});
      }
    }
  }
}

TEST(SanitizeServiceConfig, RefusesAnythingButAnObject) {
  const std::vector<std::string> refusedTexts = {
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
      "{\"dns\":" + std::string(129, '[') + std::string(129, ']') + "}",
      "{\"dns\":" + std::string(50'000, '[') + std::string(50'000, ']') + "}",
  };
  for (const auto& input : refusedTexts) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_TRUE(refused(input));
  }
  // Odd but well-formed input is repaired, never refused.
  const std::vector<std::string> repaired = {
      R"({"log":null,"inbounds":null})",
      R"({"inbounds":[null,1,"x",[],{"protocol":null},{"protocol":"http","listen":null}]})",
      "{\"routing\":{\"domain\":\"" + std::string(3'000'000, 'x') + "\"}}",
      "{\"policy\":" + std::string(126, '[') + std::string(126, ']') + "}",
  };
  for (const auto& input : repaired) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_TRUE(sanitizeServiceConfig(input));
  }
}

TEST(FoldCoreKey, FoldsAsTheCoreMatchesKeys) {
  EXPECT_EQ(foldCoreKey("streamSettings"), "streamsettings");
  EXPECT_EQ(foldCoreKey("\xc5\xbftream\xc5\xbf"
                        "ETTINGS"),
            "streamsettings");
  EXPECT_EQ(foldCoreKey("\xe2\x84\xaa"
                        "eyFile"),
            "keyfile");
  // Other letters outside ASCII never fold onto a key of the core.
  EXPECT_EQ(foldCoreKey("\xc4\xb0p"), "\xc4\xb0p");
  EXPECT_EQ(foldCoreKey("\xc3\x84"), "\xc3\x84");
}

// Random spellings and duplicates of the keys of dangerous configurations: whatever the
// service passes on is safe as the core reads it, and no duplicate ever gets through.
TEST(SanitizeServiceConfig, RandomSpellingsNeverReachTheCore) {
  const std::vector<json> seeds = {
      json::parse(R"({"log":{"loglevel":"debug","access":"/etc/x"},"api":{"tag":"api"},
        "inbounds":[{"protocol":"socks","listen":"0.0.0.0","port":1080,"streamSettings":{"sockopt":{"mark":1}}},
                    {"protocol":"tun","listen":"@x"}],
        "outbounds":[{"protocol":"freedom","streamSettings":{"network":"domainsocket","dsSettings":{"path":"/run/x"}}},
                     {"protocol":"vless","streamSettings":{"network":"tcp","sockopt":{"interface":"eth0"},
                      "tlsSettings":{"certificates":[{"certificateFile":"/etc/shadow","keyFile":"/k"}],"masterKeyLog":"/m"}}}],
        "routing":{"rules":[{"domain":["ext:../x:y"]}]},"dns":{"servers":[{"domains":["ext:/etc/x:y"]}]}})"),
      // Dangers that are repaired rather than refused.
      json::parse(R"({"log":{"loglevel":"info","error":"/etc/x"},"stats":{},"api":{"tag":"api"},
        "inbounds":[{"protocol":"socks","listen":"0.0.0.0","port":10808,"streamSettings":{"sockopt":{"mark":1}}},
                    {"protocol":"tun","listen":"/dev/x"},{"protocol":"vmess","listen":"0.0.0.0"}],
        "outbounds":[{"protocol":"vless","streamSettings":{"network":"grpc","security":"reality"}}]})"),
      json::parse(R"({"inbounds":[{"protocol":"http","listen":"127.0.0.1","port":10809}],
        "outbounds":[{"protocol":"vless","streamSettings":{"network":"ws","security":"tls"}}]})"),
  };
  std::mt19937 rng(20261215);
  auto respell = [&rng](const std::string& key) {
    std::string out;
    for (char c : key) {
      unsigned roll = rng() % 8;
      if ((c == 's' || c == 'S') && roll == 0)
        out += "\xc5\xbf";
      else if ((c == 'k' || c == 'K') && roll == 0)
        out += "\xe2\x84\xaa";
      else if (roll < 3)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else
        out += c;
    }
    return out;
  };
  // Writes the value with respelled keys, now and then adding a second spelling of a key.
  std::function<void(const json&, std::string&, bool&)> write = [&](const json& value, std::string& out,
                                                                    bool& twice) {
    if (value.is_object()) {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        int copies = rng() % 16 == 0 ? 2 : 1;
        twice = twice || copies == 2;
        for (int n = 0; n < copies; ++n) {
          if (!first) out += ',';
          first = false;
          out += json(respell(key)).dump() + ':';
          write(item, out, twice);
        }
      }
      out += '}';
    } else if (value.is_array()) {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        write(value[i], out, twice);
      }
      out += ']';
    } else {
      out += value.dump();
    }
  };
  int passed = 0, duplicates = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    bool twice = false;
    write(seeds[static_cast<std::size_t>(round) % seeds.size()], text, twice);
    SCOPED_TRACE(text);
    auto result = sanitizeServiceConfig(text);
    if (twice) {
      ++duplicates;
      EXPECT_FALSE(result);
    } else if (result) {
      ++passed;
      EXPECT_EQ(coreViolations(*result), std::vector<std::string>{});
    }
  }
  EXPECT_GT(passed, 100);
  EXPECT_GT(duplicates, 100);
}

}  // namespace
}  // namespace mirtal
