#include "connection/node_probe.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "util/elapsed.h"
#include "util/jsonread.h"

namespace mirtal {

using json = nlohmann::json;

namespace {

constexpr std::string_view kProbedProtocols[] = {"vless",       "vmess",    "trojan",
                                                 "shadowsocks", "hysteria", "hysteria2"};

bool isProbed(std::string_view protocol) {
  for (auto p : kProbedProtocols)
    if (p == protocol) return true;
  return false;
}

// Nodes reached over UDP have no TCP connection or TLS handshake to try.
bool usesUdp(std::string_view protocol, std::string_view network) {
  return protocol == "hysteria" || protocol == "hysteria2" || network == "hysteria" || network == "kcp" ||
         network == "quic";
}

const json* objectAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// The first of "vnext" or "servers" when either is a non-empty list, else the settings
// themselves (protocols that keep "address" and "port" there).
const json* serverOf(const json& settings) {
  for (const char* list : {"vnext", "servers"}) {
    auto it = settings.find(list);
    if (it != settings.end() && it->is_array() && !it->empty())
      return it->front().is_object() ? &it->front() : nullptr;
  }
  return &settings;
}

struct Node {
  NodeProbe probe;
  std::string protocol;
  std::string serverName;
};

std::optional<Node> nodeOf(const json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  std::string protocol = stringAt(outbound, "protocol");
  if (!isProbed(protocol)) return std::nullopt;
  const json* settings = objectAt(outbound, "settings");
  const json* server = settings ? serverOf(*settings) : nullptr;
  if (!server) return std::nullopt;

  std::string address = stringAt(*server, "address");
  auto port = server->find("port");
  if (address.empty() || port == server->end() || !port->is_number()) return std::nullopt;
  double number = port->get<double>();
  if (!(number >= 1 && number < 65536)) return std::nullopt;

  Node node;
  node.protocol = protocol;
  node.probe.Tag = stringAt(outbound, "tag");
  node.probe.Host = address;
  node.probe.Port = static_cast<int>(number);
  json stream = outbound.value("streamSettings", json::object());
  node.probe.Transport = stringAt(stream, "network");
  node.probe.Security = stringAt(stream, "security");
  const json* tls = objectAt(stream, "tlsSettings");
  node.serverName = tls ? stringAt(*tls, "serverName") : std::string();
  if (node.serverName.empty()) node.serverName = address;
  return node;
}

// What the code of an error is, without its detail.
std::string_view codeOf(const Error& error) {
  std::string_view text = error.text();
  return text.substr(0, text.find(':'));
}

}  // namespace

nlohmann::ordered_json toJson(const NodeProbe& p) {
  nlohmann::ordered_json j;
  j["tag"] = p.Tag;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["transport"] = p.Transport;
  j["security"] = p.Security;
  j["tcp"] = p.TCP;
  j["tcp_ms"] = p.TCPMillis;
  j["tls"] = p.TLS;
  j["tls_ms"] = p.TLSMillis;
  return j;
}

std::string nodeProbeStatus(const std::optional<Error>& error) {
  if (!error) return "ok";
  std::string_view code = codeOf(*error);
  if (code == "canceled") return "canceled";
  if (code == "deadline_exceeded" || code == "timeout") return "timeout";
  if (code == "connection_reset") return "RST";
  if (code == "connection_refused") return "refused";
  if (code == "eof") return "EOF";
  return "error";
}

void probeTCPNode(const Context& ctx, std::string_view serverName, NodeProbe& node,
                  const NodeProbeOptions& options) {
  auto start = std::chrono::steady_clock::now();
  auto connection = dialTcp(ctx, node.Host, static_cast<std::uint16_t>(node.Port));
  node.TCPMillis = millisSince(start);
  node.TCP = nodeProbeStatus(connection ? std::nullopt : std::optional(connection.error()));
  node.TLS = "not_attempted";
  if (!connection) return;

  if (node.Security == "reality") {
    // A reality server answers only its own client's handshake; a plain one proves nothing.
    node.TLS = "requires_reality_client";
  } else if (node.Security == "tls") {
    start = std::chrono::steady_clock::now();
    auto handshake = connection->startTls(ctx, {std::string(serverName), options.extraRootsFile});
    node.TLSMillis = millisSince(start);
    node.TLS = nodeProbeStatus(handshake ? std::nullopt : std::optional(handshake.error()));
  } else {
    node.TLS = "not_configured";
  }
}

std::vector<NodeProbe> probeNodes(const Context& ctx, const json& config, const NodeProbeOptions& options) {
  auto outbounds = config.is_object() ? config.find("outbounds") : config.end();
  if (!config.is_object() || outbounds == config.end() || !outbounds->is_array()) return {};

  std::mutex mu;
  std::vector<NodeProbe> results;  // in the order the tasks finish
  std::vector<std::jthread> tasks;
  for (const json& outbound : *outbounds) {
    auto node = nodeOf(outbound);
    if (!node) continue;
    tasks.emplace_back([&, node = std::move(*node)]() mutable {
      if (usesUdp(node.protocol, node.probe.Transport)) {
        node.probe.TCP = node.probe.TLS = "udp_transport";
      } else {
        probeTCPNode(ctx, node.serverName, node.probe, options);
      }
      std::lock_guard lock(mu);
      results.push_back(std::move(node.probe));
    });
  }
  tasks.clear();  // joins them all: each delivers exactly one result
  return results;
}

}  // namespace mirtal
