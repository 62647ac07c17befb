#include "api/proxy_route.h"

#include <cstdlib>

#include "util/ip_address.h"
#include "util/text.h"

namespace mirtal {

namespace {

std::optional<std::string_view> environment(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value && *value) return value;
  return std::nullopt;
}

// A proxy as the environment or a caller names it: an address, or "host:port" for HTTP.
Result<WebAddress> parseProxy(std::string_view text) {
  const std::string written = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto proxy = parseWebAddress(written);
  if (!proxy) {
    const auto scheme = written.substr(0, written.find("://"));
    if (scheme != "http" && scheme != "https") return fail("bad_request: proxy of kind " + scheme + " is not supported");
    return fail("bad_request: bad proxy address " + std::string(text));
  }
  if (proxy->scheme != "http") return fail("bad_request: proxy of kind " + proxy->scheme + " is not supported");
  if (!proxy->userinfo.empty()) return fail("bad_request: proxy with credentials is not supported");
  return proxy;
}

// The host of a "no_proxy" entry: without brackets, a port or a leading dot.
std::string_view entryHost(std::string_view entry) {
  if (entry.starts_with('[')) return entry.substr(1, entry.find(']') - 1);
  if (entry.find(':') != entry.rfind(':')) return entry;  // an IPv6 address written bare
  entry = entry.substr(0, entry.find(':'));
  if (entry.starts_with('.')) entry.remove_prefix(1);
  return entry;
}

}  // namespace

std::string Route::key() const { return address.origin() + (proxy ? " via " + proxy->origin() : ""); }

bool exemptFromProxy(std::string_view list, std::string_view host) {
  const std::string name = toLowerAscii(host);
  const auto address = IpAddress::parse(name);
  while (!list.empty()) {
    const auto end = list.find_first_of(", ");
    const std::string_view entry = trimSpace(list.substr(0, end));
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    const std::string exempt = toLowerAscii(entryHost(entry));
    if (exempt.empty()) continue;
    if (address) {
      if (auto other = IpAddress::parse(exempt); other && *other == *address) return true;
    } else if (name == exempt || name.ends_with("." + exempt)) {
      return true;
    }
  }
  return false;
}

Result<Route> routeFor(WebAddress address, const std::optional<std::string>& proxyChoice) {
  Route route{std::move(address), std::nullopt};
  std::optional<std::string_view> proxy;
  if (proxyChoice) {
    if (!proxyChoice->empty()) proxy = *proxyChoice;
  } else {
    proxy = route.address.isTls() ? environment({"https_proxy", "HTTPS_PROXY"}) : environment({"http_proxy"});
    if (!proxy) proxy = environment({"all_proxy", "ALL_PROXY"});
    if (proxy && exemptFromProxy(environment({"no_proxy", "NO_PROXY"}).value_or(""), route.address.host))
      proxy.reset();
  }
  if (!proxy) return route;
  auto parsed = parseProxy(*proxy);
  if (!parsed) return fail(parsed.error());
  route.proxy = std::move(*parsed);
  return route;
}

}  // namespace mirtal
