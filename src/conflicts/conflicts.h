#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services.h"
#include "util/error.h"

namespace mirtal {

// A program found running that is known to break the tunnel.
struct Conflict {
  std::string Label;  // "label": the table's display label
  std::string Kind;   // "kind": "dpi", "vpn" or "av"

  friend bool operator==(const Conflict&, const Conflict&) = default;
};
// In the order of the fields, as the report writes it.
nlohmann::ordered_json toJson(const Conflict& conflict);
void to_json(nlohmann::json& out, const Conflict& conflict);
// Missing or mistyped keys read as empty.
void from_json(const nlohmann::json& in, Conflict& conflict);

// One known program: the executables and services by which it is recognised.
struct conflictRule {
  std::string_view Label;
  std::string_view Kind;
  std::vector<std::string_view> Processes;
  std::vector<std::string_view> Services;
};

// The known programs, in the order in which they are reported.
std::span<const conflictRule> conflictTable();

// The packet-diversion driver that DPI tools load. It may stay loaded after its program has
// ended, so it never counts as a sign of one; it is only stopped, last, when unloading.
bool isDiversionDriver(std::string_view serviceName);

// Names of the executables of all running processes; duplicates stay; empty when the system
// gives no list.
std::vector<std::string> runningProcesses();

// The rows of the table that the running processes and services match, in table order,
// each once. Names are compared without regard to letter case.
std::vector<Conflict> matchConflicts(const std::vector<std::string>& processes,
                                     const std::vector<std::string>& services);

using ServiceManagerOpener = std::function<Result<std::unique_ptr<ServiceManager>>(ServiceAccess)>;

// The full scan: the table's services that are not stopped, and the running processes.
// A service manager that cannot be reached leaves detection to the processes.
std::vector<Conflict> scanConflicts(const ServiceManagerOpener& openServices = openServiceManager);

}  // namespace mirtal
