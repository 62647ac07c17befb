#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/web_address.h"

namespace mirtal {

// How a request reaches its address: straight, or through an HTTP proxy.
struct Route {
  WebAddress address;
  std::optional<WebAddress> proxy;

  // Requests with equal keys can share a connection.
  std::string key() const;
};

// The route for the address. `proxyChoice` nullopt takes the proxy the environment names for
// the address ("https_proxy", "http_proxy" (in lower case only, as other tools read it),
// "all_proxy", each also in upper case where the tools take it, minus the hosts of
// "no_proxy"); "" goes straight whatever the environment says; "host:port" goes through that
// HTTP proxy. A proxy of another kind than HTTP is an error that says so.
Result<Route> routeFor(WebAddress address, const std::optional<std::string>& proxyChoice);

// Whether a "no_proxy" list exempts the host: "*" exempts every host; an entry exempts the
// host itself and every name under it; a leading "." and a port on an entry are ignored.
bool exemptFromProxy(std::string_view list, std::string_view host);

}  // namespace mirtal
