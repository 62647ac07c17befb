#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "util/ip_address.h"

namespace mirtal::testing {

// The configuration as the core reads it: keys folded the core's way (ASCII letters without
// case, the long s as "s", the Kelvin sign as "k"), a later key winning over an earlier one.
inline nlohmann::json coreView(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : value) items.push_back(coreView(item));
    return items;
  }
  if (!value.is_object()) return value;
  nlohmann::json folded = nlohmann::json::object();
  for (const auto& [key, item] : value.items()) {
    std::string name;
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (key.compare(i, 2, "\xc5\xbf") == 0) {
        name += 's';
        i += 1;
      } else if (key.compare(i, 3, "\xe2\x84\xaa") == 0) {
        name += 'k';
        i += 2;
      } else {
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
      }
    }
    folded[name] = coreView(item);
  }
  return folded;
}

// What a root core would do for a local user with this configuration, as the core reads it;
// empty when nothing.
inline std::vector<std::string> coreViolations(const std::string& configText) {
  using nlohmann::json;
  std::vector<std::string> found;
  json config = coreView(json::parse(configText));
  static const std::set<std::string> sections = {"log",     "dns",    "inbounds",         "outbounds",
                                                 "routing", "policy", "burstobservatory", "observatory"};
  for (const auto& [key, value] : config.items())
    if (!sections.contains(key)) found.push_back("section " + key);
  if (config.contains("log") && (!config["log"].is_object() || config["log"].size() > 1))
    found.push_back("log settings");
  for (const auto& inbound : config.value("inbounds", json::array())) {
    std::string protocol = inbound.value("protocol", "");
    if (protocol != "tun" && protocol != "http" && protocol != "socks" && protocol != "dokodemo-door")
      found.push_back("inbound " + protocol);
    std::string listen = inbound.contains("listen") && inbound["listen"].is_string()
                             ? inbound["listen"].get<std::string>()
                             : "";
    if (listen.find_first_of("/\\@") != std::string::npos) found.push_back("listen on a path");
    if (protocol != "tun" && !isLoopbackAddress(listen)) found.push_back("listen on " + listen);
    if (protocol != "tun" && inbound.contains("port") && inbound["port"].is_number() &&
        inbound["port"].get<int>() < 1024)
      found.push_back("privileged port");
    if (inbound.contains("streamsettings")) found.push_back("inbound stream settings");
  }
  std::function<void(const json&)> walk = [&](const json& value) {
    if (value.is_string() && value.get<std::string>().starts_with("ext:")) {
      std::string file = value.get<std::string>().substr(4);
      if (file.find_first_of("/\\") != std::string::npos || file.starts_with("."))
        found.push_back("asset path");
    }
    if (value.is_array())
      for (const auto& item : value) walk(item);
    if (!value.is_object()) return;
    for (const auto& [key, item] : value.items()) {
      if (key == "dssettings" || key == "certificatefile" || key == "keyfile" || key == "masterkeylog")
        found.push_back("key " + key);
      if (key == "network" && item.is_string() && (item == "domainsocket" || item == "ds"))
        found.push_back("Unix socket");
      if (key == "sockopt" && item.is_object())
        for (const char* option : {"mark", "interface", "tproxy", "customsockopt"})
          if (item.contains(option)) found.push_back(std::string("socket option ") + option);
      walk(item);
    }
  };
  walk(config);
  return found;
}

}  // namespace mirtal::testing
