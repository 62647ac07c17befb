#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirtal::devservice {

using nlohmann::json;

// The seeded offer of the fake service: what a real account would be shown.

struct Tariff {
  std::string id;
  int days;
  std::string title;
  int priceRub;
};

struct PromoCode {
  std::string code;
  std::string label;
  int discountPercent;
  // "" for a usable code, otherwise the service's refusal ("promo_expired", "promo_exhausted").
  std::string refusal;
};

struct Notice {
  long long id;
  std::string title;
  std::string body;
  std::string kind;
  std::string url;
};

// A local vmess node that served configurations lead to (e2e tests run a real one).
struct Node {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string uuid;
};

const std::vector<Tariff>& tariffs();
const Tariff* findTariff(std::string_view id);
const std::vector<PromoCode>& promoCodes();
const PromoCode* findPromo(std::string_view code);

// Server entries as the configuration endpoint lists them, location servers and the
// special modes alike; the first location server is the default.
const json& serverList();
std::string defaultServerId();
bool isKnownServer(std::string_view id);

// The notices that exist from the start, oldest first, and the one that appears as the
// n-th new notice of the run.
std::vector<Notice> initialNotices();
Notice periodicNotice(long long id, long long n);

// A configuration for TUN mode, as the real service serves it: a TUN and a local SOCKS
// inbound, the node as "proxy", routing of both inbounds to it.
json coreConfiguration(std::string_view serverId, const std::optional<Node>& node);

}  // namespace mirtal::devservice
