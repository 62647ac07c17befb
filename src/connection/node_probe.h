#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Whether a node of the configuration could be reached from the user's network, and how.
// Support reads it in the diagnostic report when a connection fails.
struct NodeProbe {
  std::string Tag;
  std::string Host;
  int Port = 0;
  std::string Transport;  // "streamSettings"."network"
  std::string Security;   // "streamSettings"."security"
  std::string TCP;        // a status word, or "udp_transport"
  std::int64_t TCPMillis = 0;
  // A status word, "not_attempted", "not_configured", "requires_reality_client" or
  // "udp_transport".
  std::string TLS;
  std::int64_t TLSMillis = 0;

  friend bool operator==(const NodeProbe&, const NodeProbe&) = default;
};

nlohmann::ordered_json toJson(const NodeProbe& probe);

// "ok" without an error; otherwise "canceled", "timeout", "RST", "refused", "EOF" or "error".
std::string nodeProbeStatus(const std::optional<Error>& error);

struct NodeProbeOptions {
  // Roots trusted besides the system's own for the TLS handshakes; empty for none.
  std::filesystem::path extraRootsFile;
};

// Tries every node named by the configuration's outbounds at once, directly: a TCP
// connection and, where the node uses plain TLS, a handshake. Only the context bounds the
// probes; the results come in the order in which they finished.
std::vector<NodeProbe> probeNodes(const Context& ctx, const nlohmann::json& config,
                                  const NodeProbeOptions& options = {});

// Fills the outcome of one node whose first five fields are set.
void probeTCPNode(const Context& ctx, std::string_view serverName, NodeProbe& node,
                  const NodeProbeOptions& options = {});

}  // namespace mirtal
