#pragma once

#include <string>

#include "util/error.h"

namespace mirtal {

// Refuses what must never reach the system's "open" verb: an address that does not parse or
// has no scheme, a script, data, file or ftp address, a web address without a host, and any
// null byte, control character, shell metacharacter or invisible Unicode space.
Status checkOpenableAddress(const std::string& address);

// Opens a checked address in the user's default browser without waiting for it.
Status openInBrowser(const std::string& address);

}  // namespace mirtal
