#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// An absolute "http" or "https" address, split into what a request needs.
struct WebAddress {
  std::string scheme;    // "http" or "https", lower case
  std::string userinfo;  // what came before "@" in the authority, usually empty
  std::string host;      // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the scheme's own when the address names none
  std::string target;    // path and query, "/" at least; the fragment is dropped

  bool isTls() const { return scheme == "https"; }
  // The host as it goes into a Host header or a proxy's CONNECT: bracketed when IPv6, with
  // the port written out unless it is the scheme's own (always, with `withPort`).
  std::string authority(bool withPort = false) const;
  // "scheme://host:port", the port always written out: equal for addresses of one origin.
  std::string origin() const;
};

// Parses a web address; "bad_url: ..." says what is wrong with it. Bytes beyond ASCII (an
// international name's) are taken as they are: checking them is the caller's part.
Result<WebAddress> parseWebAddress(std::string_view text);

}  // namespace mirtal
