#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "state/hub.h"
#include "util/context.h"

namespace mirtal {

// The objects of a configuration answer's "servers", in order; empty when it is not a list.
std::vector<Table> serverEntries(const Table& answer);

// A failed load with one of these codes is not retried: another try cannot help.
bool serverLoadIsFinal(const std::string& code);

// How often a failed server-list load is tried, and the pause between tries.
struct ServerLoadTimings {
  int attempts = 3;
  std::chrono::milliseconds pause{3'000};
};

// The server list and the user's choice of server.
class ServerList {
 public:
  ServerList(StateHub& hub, std::shared_ptr<const API> api, ServerLoadTimings timings, Context life);

  // Loads the list for the current token (and the chosen server); the page shows why not.
  Status load();
  // Takes a configuration answer's list; the service's default server only while none is chosen.
  void apply(const Table& answer);
  // Records the user's choice; true when it was taken while connected (the caller reconnects).
  bool select(const std::string& id);

 private:
  StateHub& hub_;
  std::shared_ptr<const API> api_;
  ServerLoadTimings timings_;
  Context life_;
};

}  // namespace mirtal
