#include "conflicts/unload.h"

#include <algorithm>
#include <set>
#include <thread>

#include "platform/processes.h"
#include "util/text.h"

namespace mirtal {

namespace {

struct Targets {
  std::vector<std::string> processes;
  std::vector<std::string> services;  // each once, in table order
};

Targets targetsOf(const std::vector<std::string>& labels) {
  const std::set<std::string, std::less<>> wanted(labels.begin(), labels.end());
  Targets targets;
  for (const auto& rule : conflictTable()) {
    if (rule.Kind == "av" || !wanted.contains(rule.Label)) continue;
    for (std::string_view process : rule.Processes) targets.processes.emplace_back(process);
    for (std::string_view service : rule.Services) {
      if (std::ranges::find(targets.services, service) == targets.services.end())
        targets.services.emplace_back(service);
    }
  }
  return targets;
}

void stopServices(ServiceManager& manager, const std::vector<std::string>& services, bool drivers,
                  const UnloadTimings& timings, std::vector<std::string>& failed) {
  for (const auto& service : services) {
    if (isDiversionDriver(service) != drivers) continue;
    if (!stopService(manager, service, timings)) failed.push_back(service);
  }
}

}  // namespace

bool stopService(ServiceManager& manager, const std::string& name, const UnloadTimings& timings) {
  auto state = manager.query(name);
  if (!state) return false;
  if (*state == ServiceState::missing) return true;
  if (*state != ServiceState::stopped && *state != ServiceState::stopPending) {
    if (!manager.requestStop(name)) return false;
    state = manager.query(name);
    if (!state) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.serviceStopWait;
  for (;;) {
    if (*state == ServiceState::stopped || *state == ServiceState::missing) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timings.serviceStopPoll);
    state = manager.query(name);
    if (!state) return false;
  }
}

bool killProcess(int pid, std::chrono::milliseconds wait, std::string_view name) {
  return terminateProcess(pid, wait, name);
}

UnloadOutcome unloadConflicts(const std::vector<std::string>& labels, const UnloadTimings& timings,
                              const ServiceManagerOpener& openServices) {
  const Targets targets = targetsOf(labels);
  UnloadOutcome outcome;

  auto manager = openServices(ServiceAccess::control);
  if (manager) {
    stopServices(**manager, targets.services, false, timings, outcome.failed);
  } else {
    outcome.failed = targets.services;
  }

  std::set<std::string> processSet;
  for (const auto& name : targets.processes) processSet.insert(toLowerAscii(name));
  auto snapshot = processSnapshot();
  if (!snapshot) return {.killed = {}, .failed = labels};
  for (const auto& process : *snapshot) {
    if (!processSet.contains(toLowerAscii(process.name))) continue;
    (killProcess(process.pid, timings.processEndWait, process.name) ? outcome.killed : outcome.failed)
        .push_back(process.name);
  }

  if (manager) stopServices(**manager, targets.services, true, timings, outcome.failed);
  return outcome;
}

}  // namespace mirtal
