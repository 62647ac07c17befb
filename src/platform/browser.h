#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal {

// Refuses what must never reach the system's "open" verb: an address that does not parse or
// has no scheme, a web address without a host, and any null byte, control character, shell
// metacharacter or invisible Unicode space.
Status checkAddressForm(const std::string& address);

// The scheme of an address, lower-cased; an error when it has none.
Result<std::string> addressScheme(const std::string& address);

// The addresses that may be opened for the page: https anywhere, http only on one origin (the
// service's site), and the few other schemes named (those of links the service configures).
struct OpenableAddresses {
  std::string httpOrigin;
  std::vector<std::string> schemes;
};

// checkAddressForm, then the allow-list.
Status checkOpenableAddress(const std::string& address, const OpenableAddresses& allowed);

// Opens an address for the user; what may be opened is the giver's to decide.
using OpenAddress = std::function<void(const std::string& address)>;

// Opens an address of a sound form (checkAddressForm) in the user's default browser without waiting for it.
Status openInBrowser(const std::string& address);

}  // namespace mirtal
