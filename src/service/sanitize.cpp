#include "service/sanitize.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "util/ip_address.h"
#include "util/jsonread.h"
#include "util/text.h"

namespace mirtal {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> kAllowedSections = {
    "log", "dns", "inbounds", "outbounds", "routing", "policy", "burstObservatory", "observatory"};
constexpr std::array<std::string_view, 5> kAllowedLogLevels = {"debug", "info", "warning", "error", "none"};
constexpr std::string_view kDefaultLogLevel = "warning";
constexpr std::array<std::string_view, 4> kAllowedInbounds = {"tun", "http", "socks", "dokodemo-door"};
// Paths and named sockets: a root process must not be made to create or bind those.
constexpr std::string_view kForbiddenListenChars = "/\\@";
constexpr std::string_view kLocalListen = "127.0.0.1";
// Transports that reach Unix sockets by path: a root core would connect to, or create, any
// socket the client names (the system bus among them).
constexpr std::array<std::string_view, 2> kSocketPathNetworks = {"domainsocket", "ds"};
// Certificates may be given as files, which a root core would read for the client.
constexpr std::array<std::string_view, 2> kTlsSections = {"tlsSettings", "xtlsSettings"};
constexpr std::array<std::string_view, 2> kCertificateFileKeys = {"certificateFile", "keyFile"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string_view stringOr(const json& object, const char* key, std::string_view fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

json cleanLog(const json& config) {
  std::string_view level = kDefaultLogLevel;
  if (auto it = config.find("log"); it != config.end() && it->is_object()) {
    std::string_view asked = stringOr(*it, "loglevel", kDefaultLogLevel);
    if (isOneOf(kAllowedLogLevels, asked)) level = asked;
  }
  return json{{"loglevel", level}};
}

bool usesSocketPaths(const json& entry) {
  auto stream = entry.find("streamSettings");
  if (stream == entry.end() || !stream->is_object()) return false;
  if (stream->contains("dsSettings")) return true;
  return isOneOf(kSocketPathNetworks, toLowerAscii(stringOr(*stream, "network", "")));
}

void dropCertificateFiles(json& entry) {
  auto stream = entry.find("streamSettings");
  if (stream == entry.end() || !stream->is_object()) return;
  for (std::string_view section : kTlsSections) {
    auto tls = stream->find(section);
    if (tls == stream->end() || !tls->is_object()) continue;
    auto certificates = tls->find("certificates");
    if (certificates == tls->end() || !certificates->is_array()) continue;
    for (json& certificate : *certificates)
      if (certificate.is_object())
        for (std::string_view key : kCertificateFileKeys) certificate.erase(key);
  }
}

// Whether an inbound or outbound may reach the core, cleaned of what it must not do as root.
bool keepSafeParts(json& entry) {
  if (usesSocketPaths(entry)) return false;
  dropCertificateFiles(entry);
  return true;
}

json cleanOutbounds(json& outbounds) {
  json kept = json::array();
  for (json& outbound : outbounds)
    if (!outbound.is_object() || keepSafeParts(outbound)) kept.push_back(std::move(outbound));
  return kept;
}

json cleanInbounds(json& config) {
  json kept = json::array();
  auto it = config.find("inbounds");
  if (it == config.end() || !it->is_array()) return kept;
  for (json& inbound : *it) {
    if (!inbound.is_object()) continue;
    std::string_view protocol = stringOr(inbound, "protocol", "");
    if (!isOneOf(kAllowedInbounds, protocol)) continue;
    std::string_view listen = stringOr(inbound, "listen", "");
    if (listen.find_first_of(kForbiddenListenChars) != std::string_view::npos) continue;
    if (protocol != "tun" && !isLoopbackAddress(listen)) inbound["listen"] = kLocalListen;
    if (keepSafeParts(inbound)) kept.push_back(std::move(inbound));
  }
  return kept;
}

}  // namespace

Result<std::string> sanitizeServiceConfig(std::string_view config) {
  auto parsed = readJson(config);
  if (!parsed || !parsed->is_object()) return fail("bad_config");
  json& table = *parsed;

  for (auto it = table.begin(); it != table.end();) {
    if (isOneOf(kAllowedSections, it.key()))
      ++it;
    else
      it = table.erase(it);
  }
  table["log"] = cleanLog(table);
  table["inbounds"] = cleanInbounds(table);
  if (auto outbounds = table.find("outbounds"); outbounds != table.end() && outbounds->is_array())
    *outbounds = cleanOutbounds(*outbounds);
  return table.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace mirtal
