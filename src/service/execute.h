#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/service_main.h"
#include "util/error.h"

namespace mirtal {

// The service's registered name.
inline constexpr const char* kServiceName = "MirtalVPN";

// Exit codes of the service's own.
inline constexpr int kServiceExitUnprotected = 2;  // not in a protected folder, or own path unknown
inline constexpr int kServiceExitNoEndpoint = 1;   // the control endpoint could not be created

// The folder "core" next to the service executable: the core's program files, its
// configuration and its log.
std::filesystem::path serviceCoreDir(const std::filesystem::path& executable);

// One "hello" to the service's own endpoint right after it opens, so that the first real
// client does not pay for the first connection. Errors are ignored.
void warmPipe(const std::string& pipe);

// Has the service manager start the service again about two seconds from now: the service
// that replaced its executable stops normally meanwhile and comes back as the new build.
void scheduleServiceStart();

// The update's own steps, which the service runs in its order around stopping its core.
struct ServiceUpdateSteps {
  // A verified copy of the downloaded file beside the executable, or why there is none.
  std::function<Result<std::filesystem::path>(const std::filesystem::path& source,
                                              const std::filesystem::path& executable)>
      stage;
  // Puts the copy in place of the executable, keeping the old one as ".old".
  std::function<Status(const std::filesystem::path& copy, const std::filesystem::path& executable)> replace;
};

// The service's main body: refuses to run from an unprotected place, serves the control
// endpoint with the proxy core in serviceCoreDir until the manager asks it to stop.
int executeService(ServiceControl& control, const ServiceUpdateSteps& update);

// The "--service" role of the executable; its exit code.
int serviceRole(const ServiceUpdateSteps& update);

}  // namespace mirtal
