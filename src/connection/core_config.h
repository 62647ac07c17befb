#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// The configuration the core runs, made from the one the service serves for the chosen server.
struct CoreConfig {
  nlohmann::ordered_json config;
  std::string proxyAddress;  // "127.0.0.1:<port>" of the local HTTP proxy; empty in TUN mode
};

// Adapts the served configuration (written for TUN mode) to the mode, "tun" or "proxy": a
// longer health-check timeout, taken local ports moved, and in proxy mode the TUN inbound
// replaced by a local HTTP proxy inbound that the routing treats like it. The served object
// is never changed: the node probes read it at the same time.
Result<CoreConfig> coreConfig(const nlohmann::ordered_json& fetched, std::string_view mode);

// An independent deep copy.
nlohmann::ordered_json cloneConfig(const nlohmann::ordered_json& config);

// Makes every routing rule that names a known inbound in "inboundTag" name "http-in" too.
void addProxyInboundToRules(nlohmann::ordered_json& config);

// A TCP port on 127.0.0.1 that was free a moment ago.
Result<int> freeLocalPort();

// Whether a listener cannot be opened on 127.0.0.1:port.
bool portBusy(int port);

}  // namespace mirtal
