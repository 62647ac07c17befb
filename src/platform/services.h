#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace mirtal {

// What the service manager says about one service.
enum class ServiceState { missing, stopped, startPending, stopPending, running };

// The system's service manager (Windows: the service control manager; Linux: systemd).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // The service's state; an error when the manager could not be asked or would not answer.
  virtual Result<ServiceState> query(const std::string& name) = 0;
  // Asks a running service to stop and returns without waiting for it.
  virtual Status requestStop(const std::string& name) = 0;
};

enum class ServiceAccess { query, control };

// Connects to the system's service manager with the rights needed for the access asked.
Result<std::unique_ptr<ServiceManager>> openServiceManager(ServiceAccess access);

}  // namespace mirtal
