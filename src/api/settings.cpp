#include "api/settings.h"

#include <cstdlib>
#include <string_view>

#include "util/text.h"

namespace mirtal {

namespace {

std::string withoutTrailingSlash(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

std::vector<std::string> splitOrigins(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trimSpace(list.substr(0, comma));
    if (!item.empty()) origins.push_back(withoutTrailingSlash(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

const char* environmentValue(const char* name) { return std::getenv(name); }

}  // namespace

APISettings builtInAPISettings() {
  APISettings settings;
  settings.origins = {"https://api.mirtalvpn.com", "https://api2.mirtalvpn.net"};
  settings.siteOrigin = "https://mirtalvpn.com";
  settings.supportLink = "https://t.me/mirtalvpn_support_bot";
  return settings;
}

APISettings applyEnvironment(APISettings settings, const char* (*getenv)(const char*)) {
  if (const char* list = getenv("MIRTAL_API_ORIGINS")) {
    // A list with no usable entry leaves the built-in origins in force rather than none.
    if (auto origins = splitOrigins(list); !origins.empty()) settings.origins = std::move(origins);
  }
  if (const char* site = getenv("MIRTAL_SITE_ORIGIN"); site && *site)
    settings.siteOrigin = withoutTrailingSlash(trimSpace(site));
  if (const char* ca = getenv("MIRTAL_CA_FILE"); ca && *ca) settings.caFile = ca;
  return settings;
}

const APISettings& apiSettings() {
  static const APISettings settings = applyEnvironment(builtInAPISettings(), environmentValue);
  return settings;
}

std::string siteHost(const APISettings& settings) {
  std::string_view site = settings.siteOrigin;
  if (auto scheme = site.find("://"); scheme != std::string_view::npos) site.remove_prefix(scheme + 3);
  return std::string(site.substr(0, site.find('/')));
}

}  // namespace mirtal
