#include "connection/core_config.h"

#include <cmath>
#include <set>

#include "platform/local_port.h"

namespace mirtal {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view tunInboundTag = "tun-in";
constexpr std::string_view proxyInboundTag = "http-in";
constexpr std::string_view loopbackHost = "127.0.0.1";

// A JSON number as a port; a value that is no port becomes -1, which every listener refuses.
int portNumber(const ordered_json& value) {
  double port = value.get<double>();
  return std::isfinite(port) && port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
}

// The served check timeout is too short for a node far away, and a failed check takes the
// node out of the balancer.
void lengthenHealthCheck(ordered_json& config) {
  auto observatory = config.find("burstObservatory");
  if (observatory == config.end() || !observatory->is_object()) return;
  auto ping = observatory->find("pingConfig");
  if (ping == observatory->end() || !ping->is_object()) return;
  auto timeout = ping->find("timeout");
  if (timeout != ping->end() && *timeout == "2s") *timeout = "5s";
}

ordered_json proxyInbound(int port) {
  return ordered_json{
      {"tag", proxyInboundTag},
      {"listen", loopbackHost},
      {"port", port},
      {"protocol", "http"},
      {"settings", ordered_json::object()},
      {"sniffing", {{"enabled", true}, {"routeOnly", false}, {"destOverride", {"http", "tls", "quic"}}}},
  };
}

}  // namespace

ordered_json cloneConfig(const ordered_json& config) { return config; }

bool portBusy(int port) { return !listenLoopbackOnce(port).has_value(); }

Result<int> freeLocalPort() { return listenLoopbackOnce(0); }

void addProxyInboundToRules(ordered_json& config) {
  std::set<std::string, std::less<>> known{std::string(tunInboundTag)};
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array())
    for (const ordered_json& inbound : *inbounds)
      if (inbound.is_object())
        if (auto tag = inbound.find("tag"); tag != inbound.end() && tag->is_string())
          known.insert(tag->get<std::string>());

  auto routing = config.find("routing");
  if (routing == config.end() || !routing->is_object()) return;
  auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return;
  for (ordered_json& rule : *rules) {
    if (!rule.is_object()) continue;
    auto tags = rule.find("inboundTag");
    if (tags == rule.end() || !tags->is_array()) continue;
    bool namesKnown = std::ranges::any_of(*tags, [&](const ordered_json& tag) {
      return tag.is_string() && known.contains(tag.get_ref<const std::string&>());
    });
    if (namesKnown) tags->push_back(proxyInboundTag);
  }
}

Result<CoreConfig> coreConfig(const ordered_json& fetched, std::string_view mode) {
  const bool proxyMode = mode == "proxy";
  CoreConfig out{cloneConfig(fetched), {}};
  ordered_json& config = out.config;
  if (!config.is_object()) config = ordered_json::object();
  lengthenHealthCheck(config);

  ordered_json inbounds = ordered_json::array();
  if (auto served = config.find("inbounds"); served != config.end() && served->is_array()) {
    for (const ordered_json& inbound : *served) {
      if (!inbound.is_object()) continue;
      auto protocol = inbound.find("protocol");
      bool isProtocol = protocol != inbound.end() && protocol->is_string();
      if (proxyMode && isProtocol && *protocol == "tun") continue;
      ordered_json kept = inbound;
      auto port = kept.find("port");
      if (isProtocol && (*protocol == "socks" || *protocol == "http") && port != kept.end() &&
          port->is_number() && portBusy(portNumber(*port))) {
        auto free = freeLocalPort();
        if (!free) return fail(free.error());
        *port = *free;
      }
      inbounds.push_back(std::move(kept));
    }
  }

  if (proxyMode) {
    auto port = freeLocalPort();
    if (!port) return fail(port.error());
    inbounds.push_back(proxyInbound(*port));
    // The served inbounds are still in place here: their tags are the ones rules name.
    addProxyInboundToRules(config);
    out.proxyAddress = std::string(loopbackHost) + ":" + std::to_string(*port);
  }
  config["inbounds"] = std::move(inbounds);
  return out;
}

}  // namespace mirtal
