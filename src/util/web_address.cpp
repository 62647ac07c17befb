#include "util/web_address.h"

#include <algorithm>
#include <charconv>

#include "util/ip_address.h"
#include "util/text.h"

namespace mirtal {

namespace {

std::uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// A registered name or an IPv4 address: letters (an international name's too), digits and
// the few marks a name may carry.
bool isNameHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

Result<std::uint16_t> parsePort(std::string_view text, std::string_view scheme) {
  if (text.empty()) return defaultPort(scheme);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return fail("bad_url: bad port");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string WebAddress::authority(bool withPort) const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string out;
  if (ipv6) out += '[';
  out += host;
  if (ipv6) out += ']';
  if (withPort || port != defaultPort(scheme)) out.append(":").append(std::to_string(port));
  return out;
}

std::string WebAddress::origin() const { return scheme + "://" + authority(true); }

Result<WebAddress> parseWebAddress(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return fail("bad_url: does not parse");
  WebAddress address;
  address.scheme = toLowerAscii(text.substr(0, separator));
  if (address.scheme != "http" && address.scheme != "https") return fail("bad_url: not a web address");
  text.remove_prefix(separator + 3);
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      }))
    return fail("bad_url: space or control character");

  const auto authorityEnd = std::min(text.find_first_of("/?#"), text.size());
  std::string_view authority = text.substr(0, authorityEnd);
  std::string_view rest = text.substr(authorityEnd);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    address.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("bad_url: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("bad_url: does not parse");
    if (!after.empty()) port = after.substr(1);
    if (host.find(':') == std::string_view::npos || !IpAddress::parse(host)) return fail("bad_url: bad IPv6 address");
  } else {
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail("bad_url: does not parse");
    if (!isNameHost(host)) return fail("bad_url: bad host");
  }
  address.host = toLowerAscii(host);
  auto portNumber = parsePort(port, address.scheme);
  if (!portNumber) return fail(portNumber.error());
  address.port = *portNumber;

  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  if (!rest.starts_with('/')) address.target = '/';
  address.target += rest;
  return address;
}

}  // namespace mirtal
