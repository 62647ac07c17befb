#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "util/error.h"

namespace mirtal {

// What the service manager says about one service.
enum class ServiceState { missing, stopped, startPending, stopPending, running };

// How a service is registered: it runs executable with the single argument "--service", as
// the administrator, starts with the system, and is started again after it fails (though not
// after it refused to run from an unprotected place, exit code 2, or found no endpoint, 1).
struct ServiceRegistration {
  std::string name;
  std::string displayName;
  std::string description;
  std::filesystem::path executable;
};

// The system's service manager (Windows: the service control manager; Linux: systemd).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state; an error when the manager could not be asked or would not answer.
  virtual Result<ServiceState> query(const std::string& name) = 0;
  // Asks a running service to stop and returns without waiting for it.
  virtual Status requestStop(const std::string& name) = 0;
  // Creates the registration, or brings an existing one into line with it. The error
  // "service_database_locked" when the manager is busy and the caller may try again.
  virtual Status install(const ServiceRegistration& registration) = 0;
  // Asks the service to start and returns without waiting for it.
  virtual Status start(const std::string& name) = 0;
  // Removes the registration; a missing service is no error.
  virtual Status remove(const std::string& name) = 0;
};

// Has the service manager start the service once the delay has passed, by then from whatever
// executable its registration names; returns at once. For a service that is about to stop
// itself and cannot start itself again. Errors are ignored.
void startServiceLater(const std::string& name, std::chrono::seconds delay);

enum class ServiceAccess { query, control };

struct ServiceManagerPlace {
  // Linux: the folder of the unit files; empty: /etc/systemd/system. Tests use their own.
  // Windows has one service manager, and no place to choose.
  std::filesystem::path unitFolder;
};

// Connects to the system's service manager with the rights needed for the access asked.
Result<std::unique_ptr<ServiceManager>> openServiceManager(ServiceAccess access);
Result<std::unique_ptr<ServiceManager>> openServiceManagerAt(ServiceAccess access,
                                                             const ServiceManagerPlace& place);

}  // namespace mirtal
