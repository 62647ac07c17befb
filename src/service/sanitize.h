#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Reduces a core configuration sent by an unprivileged client to what a VPN connection
// needs before the service runs the core with it as root: known top-level sections only, a
// bare log level, local inbounds of the known protocols. Keys are judged as the core reads
// them (folded, each at most once), and the result is the service's own encoding of what was
// judged. Refused with "bad_config: " and the reason: text that is not a JSON object, and
// anything a root core must not do for a local user (Unix sockets, files named by the client,
// privileged ports or socket options, protocols and transports a VPN service does not serve).
Result<std::string> sanitizeServiceConfig(std::string_view config);

}  // namespace mirtal
