#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/conflicts.h"
#include "platform/services.h"

namespace mirtal {

struct UnloadTimings {
  std::chrono::milliseconds serviceStopWait = std::chrono::seconds(8);
  std::chrono::milliseconds serviceStopPoll = std::chrono::milliseconds(300);
  std::chrono::milliseconds processEndWait = std::chrono::seconds(3);
};

struct UnloadOutcome {
  std::vector<std::string> killed;  // executable names of the processes ended, as the system spells them
  std::vector<std::string> failed;  // service and executable names that would not stop
};

// Stops the programs of the given labels (exact table labels; antivirus rows are never
// touched): their own services first, then their processes, then the packet-diversion driver
// services, each once. Needs administrator rights.
UnloadOutcome unloadConflicts(const std::vector<std::string>& labels, const UnloadTimings& timings = {},
                              const ServiceManagerOpener& openServices = openServiceManager);

// True when the service is stopped (or does not exist) within the wait.
bool stopService(ServiceManager& manager, const std::string& name, const UnloadTimings& timings = {});

// True when the process has ended within the wait. With the name the snapshot gave it, a
// process id that has since passed to another program is left alone (the one seen has ended).
bool killProcess(int pid, std::chrono::milliseconds wait = std::chrono::seconds(3), std::string_view name = {});

}  // namespace mirtal
