#include "service/sanitize.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "service/core_json.h"
#include "util/ip_address.h"
#include "util/json_text.h"
#include "util/text.h"

namespace mirtal {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> kAllowedSections = {
    "log", "dns", "inbounds", "outbounds", "routing", "policy", "burstObservatory", "observatory"};
constexpr std::array<std::string_view, 5> kAllowedLogLevels = {"debug", "info", "warning", "error", "none"};
constexpr std::string_view kDefaultLogLevel = "warning";
constexpr std::array<std::string_view, 4> kAllowedInbounds = {"tun", "http", "socks", "dokodemo-door"};
// What a local inbound is made of; anything else (its own transport and socket options among
// them) is left out.
constexpr std::array<std::string_view, 6> kInboundKeys = {"tag",  "protocol", "listen",
                                                          "port", "settings", "sniffing"};
// Paths and named sockets: a root process must not be made to create or bind those.
constexpr std::string_view kForbiddenListenChars = "/\\@";
constexpr std::string_view kLocalListen = "127.0.0.1";
// Below this only the administrator may listen on Linux; the core must not take such a port
// on loopback for a user, where local programs trust what answers there.
constexpr int kFirstUserPort = 1024;

// Where traffic may go and how: the proxy protocols a VPN service serves, and the core's own
// direct, block and DNS outbounds.
constexpr std::array<std::string_view, 11> kAllowedOutbounds = {
    "vless",     "vmess",   "trojan",    "shadowsocks", "socks",   "http",
    "wireguard", "freedom", "blackhole", "dns",         "loopback"};
// Transports that carry traffic over the network. The core's Unix-socket transport is not
// among them: as root it would connect to, or create, any socket the client names (the
// system bus among them).
constexpr std::array<std::string_view, 14> kAllowedNetworks = {
    "tcp", "raw",         "ws",    "websocket", "http", "h2",   "grpc",
    "gun", "httpupgrade", "xhttp", "splithttp", "kcp",  "mkcp", "quic"};
constexpr std::array<std::string_view, 5> kAllowedSecurity = {"", "none", "tls", "reality", "xtls"};
// Objects shaped like a stream's settings: the outbound's own and a split transport's
// download half.
constexpr std::array<std::string_view, 2> kStreamSections = {"streamSettings", "downloadSettings"};
// Socket options an unprivileged program may set as well. Packet marks, binding to a device,
// transparent proxying, congestion modules and raw options need the administrator's rights.
constexpr std::array<std::string_view, 10> kAllowedSocketOptions = {
    "domainStrategy", "dialerProxy",    "tcpFastOpen", "tcpKeepAliveInterval", "tcpKeepAliveIdle",
    "tcpNoDelay",     "tcpUserTimeout", "tcpMaxSeg",   "tcpWindowClamp",       "tcpMptcp"};
// Keys through which the core reads or writes a file it is given by name.
constexpr std::array<std::string_view, 3> kFileKeys = {"certificateFile", "keyFile", "masterKeyLog"};
// Routing and DNS lists may name a file of the core's asset folder as "ext:<file>:<tag>".
constexpr std::array<std::string_view, 3> kAssetFilePrefixes = {"ext:", "ext-domain:", "ext-ip:"};

// Every other key the rules below look up.
constexpr std::array<std::string_view, 5> kJudgedKeys = {"loglevel", "network", "security", "sockopt",
                                                         "dsSettings"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

using Refusal = std::unexpected<Error>;

Refusal badConfig(std::string reason) { return fail("bad_config: " + reason); }

// The spelling the rules use for every key they judge, looked up by the core's folding.
const std::map<std::string, std::string_view>& judgedSpellings() {
  static const auto spellings = [] {
    std::map<std::string, std::string_view> names;
    auto add = [&names](const auto& list) {
      for (std::string_view name : list) names.emplace(foldCoreKey(name), name);
    };
    add(kAllowedSections);
    add(kInboundKeys);
    add(kStreamSections);
    add(kAllowedSocketOptions);
    add(kFileKeys);
    add(kJudgedKeys);
    return names;
  }();
  return spellings;
}

// Gives every key that the core would take for a judged one that key's own spelling, so the
// rules see each key as the core will. No two keys of one object fold alike (the reader
// refused those), so no renaming can merge two of them.
void spellKeysAsTheCore(json& value) {
  if (value.is_array()) {
    for (json& item : value) spellKeysAsTheCore(item);
    return;
  }
  if (!value.is_object()) return;
  json respelled = json::object();
  for (auto& [key, item] : value.items()) {
    spellKeysAsTheCore(item);
    auto judged = judgedSpellings().find(foldCoreKey(key));
    respelled[judged == judgedSpellings().end() ? key : std::string(judged->second)] = std::move(item);
  }
  value = std::move(respelled);
}

std::string_view stringOr(const json& object, std::string_view key, std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name the core lower-cases before it looks it up: only ASCII, so that no other letter can
// lower-case onto one of ours, and one of the allowed names.
template <std::size_t N>
Status expectName(const json& object, std::string_view key, const std::array<std::string_view, N>& allowed,
                  std::string_view what) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) return badConfig(std::string(what) + " that is not a name");
  const auto& name = it->get_ref<const std::string&>();
  if (!isAscii(name) || !isOneOf(allowed, toLowerAscii(name)))
    return badConfig(std::string(what) + " \"" + name + "\"");
  return {};
}

Status judgeStream(const json& stream) {
  if (!stream.is_object()) return {};
  if (stream.contains("dsSettings")) return badConfig("a Unix socket transport");
  if (auto network = expectName(stream, "network", kAllowedNetworks, "the transport"); !network)
    return network;
  return expectName(stream, "security", kAllowedSecurity, "the stream security");
}

Status judgeSocketOptions(const json& options) {
  if (!options.is_object()) return {};
  for (const auto& [key, value] : options.items())
    if (!isOneOf(kAllowedSocketOptions, key)) return badConfig("the socket option \"" + key + "\"");
  return {};
}

// "ext:<file>:<tag>" must name a plain file of the asset folder: no path, no way out of it.
// Decided by the text alone, so that no answer tells whether some file exists.
Status judgeAssetReference(std::string_view text) {
  std::string lowered = toLowerAscii(text.substr(0, 16));
  for (std::string_view prefix : kAssetFilePrefixes) {
    if (!lowered.starts_with(prefix)) continue;
    std::string_view reference = text.substr(prefix.size());
    std::string_view file = reference.substr(0, reference.find(':'));
    bool oneTag = std::count(reference.begin(), reference.end(), ':') <= 1;
    bool plain =
        oneTag && !file.empty() && file.front() != '.' && std::all_of(file.begin(), file.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
        });
    if (!plain) return badConfig("an asset file outside the core's folder");
  }
  return {};
}

// The rules that hold wherever a key or text appears, since the core reads them at many
// places (streams nest inside streams, lists of domains sit in routing and in DNS alike).
Status judgeEverywhere(const json& value) {
  if (value.is_string()) return judgeAssetReference(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const json& item : value)
      if (auto judged = judgeEverywhere(item); !judged) return judged;
    return {};
  }
  if (!value.is_object()) return {};
  for (const auto& [key, item] : value.items()) {
    if (isOneOf(kFileKeys, key)) return badConfig("a file named by \"" + key + "\"");
    if (auto judged = judgeAssetReference(key); !judged) return judged;
    if (isOneOf(kStreamSections, key))
      if (auto judged = judgeStream(item); !judged) return judged;
    if (key == "sockopt")
      if (auto judged = judgeSocketOptions(item); !judged) return judged;
    if (auto judged = judgeEverywhere(item); !judged) return judged;
  }
  return {};
}

json cleanLog(const json& config) {
  std::string_view level = kDefaultLogLevel;
  if (auto it = config.find("log"); it != config.end() && it->is_object()) {
    std::string_view asked = stringOr(*it, "loglevel", kDefaultLogLevel);
    if (isOneOf(kAllowedLogLevels, asked)) level = asked;
  }
  return json{{"loglevel", level}};
}

std::optional<long> portNumber(const json& port) {
  if (port.is_number_integer()) return port.get<long>();
  if (!port.is_string()) return std::nullopt;
  const auto& text = port.get_ref<const std::string&>();
  long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// A local inbound listens on one port of its own that an unprivileged program could take too.
Status judgeInboundPort(const json& inbound) {
  auto it = inbound.find("port");
  if (it == inbound.end()) return {};
  auto port = portNumber(*it);
  if (!port || *port < kFirstUserPort || *port > 65535)
    return badConfig("the inbound port " + it->dump() +
                  ": a local inbound listens on one port from 1024 to 65535");
  return {};
}

Result<json> cleanInbounds(json& config) {
  json kept = json::array();
  auto it = config.find("inbounds");
  if (it == config.end() || !it->is_array()) return kept;
  for (json& inbound : *it) {
    if (!inbound.is_object()) continue;
    std::string protocol(stringOr(inbound, "protocol", ""));
    if (!isOneOf(kAllowedInbounds, protocol)) continue;
    std::string listen(stringOr(inbound, "listen", ""));
    if (listen.find_first_of(kForbiddenListenChars) != std::string_view::npos) continue;
    json local = json::object();
    for (std::string_view key : kInboundKeys)
      if (auto value = inbound.find(key); value != inbound.end()) local[key] = std::move(*value);
    if (protocol != "tun") {
      if (!isLoopbackAddress(listen)) local["listen"] = kLocalListen;
      if (auto port = judgeInboundPort(local); !port) return fail(port.error());
    }
    kept.push_back(std::move(local));
  }
  return kept;
}

Status judgeOutbounds(const json& config) {
  auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return {};
  for (const json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    if (!outbound.contains("protocol")) return badConfig("an outbound without a protocol");
    if (auto judged = expectName(outbound, "protocol", kAllowedOutbounds, "the outbound protocol"); !judged)
      return judged;
  }
  return {};
}

}  // namespace

Result<std::string> sanitizeServiceConfig(std::string_view config) {
  auto parsed = readCoreConfig(config);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return badConfig("not a JSON object");
  json& table = *parsed;
  spellKeysAsTheCore(table);

  for (auto it = table.begin(); it != table.end();) {
    if (isOneOf(kAllowedSections, it.key()))
      ++it;
    else
      it = table.erase(it);
  }
  table["log"] = cleanLog(table);
  auto inbounds = cleanInbounds(table);
  if (!inbounds) return fail(inbounds.error());
  table["inbounds"] = std::move(*inbounds);
  if (auto judged = judgeOutbounds(table); !judged) return fail(judged.error());
  if (auto judged = judgeEverywhere(table); !judged) return fail(judged.error());
  return compactJson(table);
}

}  // namespace mirtal
