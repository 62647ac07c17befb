#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"

namespace mirtal {

// The server list comes with every answer of the configuration endpoint; these are the
// pieces of loading and installing it that need no application state.

// The answer's "servers" entries that are JSON objects, in the service's order; an answer
// without a "servers" list gives none.
std::vector<Table> serverEntries(const Table& answer);

// The service's default server: the answer's "server" when it is a string.
std::optional<std::string> defaultServerId(const Table& answer);

// Codes after which asking again cannot help.
bool isFinalServersError(std::string_view code);

struct ServersTiming {
  int attempts = 3;
  std::chrono::milliseconds pause{3000};
};

// Asks the configuration endpoint for the list, with up to three attempts 3 s apart; stops
// at once on a final code. wait(pause) returns false to give up early (shutdown).
Reply fetchServers(const API& api, std::string_view token, std::string_view serverId,
                   const std::function<bool(std::chrono::milliseconds)>& wait, ServersTiming timing = {});

}  // namespace mirtal
