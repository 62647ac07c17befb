#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace mirtal {

// Reduces a core configuration sent by an unprivileged client to what a VPN connection
// needs before the service runs the core with it: known top-level sections only, a bare log
// level, local inbounds of the known protocols, and no inbound or outbound that reaches a
// Unix socket by path or reads a certificate from a file. Only text that is not a JSON object
// is refused, with "bad_config"; everything else is repaired.
Result<std::string> sanitizeServiceConfig(std::string_view config);

}  // namespace mirtal
