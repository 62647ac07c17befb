#pragma once

#include <functional>
#include <string>

namespace mirtal {

// Why the service's main body stops serving.
enum class ServiceWake {
  stop,     // the manager asked it to stop, or the system shuts down
  restart,  // the service asked itself to stop and start again (after replacing its executable)
};

// What the service's main body says to, and hears from, the system's service manager.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The service now serves requests and accepts stop and shutdown.
  virtual void reportRunning() = 0;
  // Returns at the first stop or restart request.
  virtual ServiceWake waitForRequest() = 0;
  // Makes waitForRequest return restart. Holds one request: a second one while the first is
  // pending is absorbed by it. Safe from any thread, never waits.
  virtual void requestRestart() = 0;
};

// Runs body as the service named name and returns the process's exit code: the body's
// service-specific code (2: not in a protected folder; 1: no control endpoint), 0 after a
// normal stop. Windows: under the service dispatcher; Linux: in the foreground under systemd,
// where SIGTERM (or SIGINT) is the stop request.
int runAsService(const std::string& name, const std::function<int(ServiceControl&)>& body);

}  // namespace mirtal
