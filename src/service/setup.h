#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conflicts/unload.h"
#include "platform/services.h"
#include "platform/values.h"
#include "service/svcproto.h"
#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Everything the installation steps reach outside the process, and their waits; tests
// replace them.
struct ServiceSetup {
  SvcCallOptions call;  // the service's endpoint
  std::function<Result<std::unique_ptr<ServiceManager>>(ServiceAccess)> openManager = openServiceManager;
  std::function<bool()> elevated;  // empty: whether this process runs as the administrator
  // Starts the executable elevated with the arguments and waits at most the limit.
  std::function<bool(const std::filesystem::path&, const std::vector<std::string>&,
                     std::chrono::milliseconds)>
      runElevated;                      // empty: the system's prompt
  std::filesystem::path ownExecutable;  // empty: the running executable
  Context life;  // ends every wait at once when it ends (the client quitting)

  std::chrono::milliseconds answerWait = std::chrono::seconds(10);  // for a service that is starting
  std::chrono::milliseconds answerPoll = std::chrono::milliseconds(500);
  std::chrono::milliseconds elevatedWait = std::chrono::seconds(60);  // for the elevated installer
  std::chrono::milliseconds lockedPause = std::chrono::seconds(2);    // after a busy service database
  std::chrono::milliseconds startWait = std::chrono::seconds(15);     // for a start that reported an error
  std::chrono::milliseconds startPoll = std::chrono::milliseconds(500);
  UnloadTimings stopTimings{};  // stopping the registered service before it is changed
};

// Where the service must run from for this executable: the standard place when the setup
// program installed the client elsewhere, else the executable itself. The setup program's
// record is read from values (by default the system's store).
std::filesystem::path serviceExecutable(const std::filesystem::path& ownExecutable, ValueStore& values);
std::filesystem::path serviceExecutable(const std::filesystem::path& ownExecutable);
// Whether installing or repairing the service could succeed from this executable.
bool serviceRepairAvailable(const std::filesystem::path& ownExecutable);
// Whether the service is registered at all.
bool serviceInstalled(const ServiceSetup& setup = {});
// Asks the service "hello" until it answers as this build from expected, or the limit passes.
bool waitForService(const std::filesystem::path& expected, std::chrono::milliseconds limit,
                    const ServiceSetup& setup = {});

// Makes sure the service of this build runs from the right place: already so; registered and
// coming up; installed or repaired here when this process is the administrator; else, when
// prompting is allowed, through an elevated copy of this executable. True when it answers.
bool ensureService(bool allowPrompt, const ServiceSetup& setup = {});

// The way to the privileged service that runs the core in TUN mode.
struct ServiceLink {
  // Makes sure the service of this build runs and answers; allowPrompt lets it ask the user
  // for administrator rights to install or repair it. Its waits end when life ends.
  std::function<bool(bool allowPrompt, const Context& life)> ensure;
  SvcCallOptions call;  // its endpoint; empty: the system's
};

// Registers (or repairs) the service for the executable and starts it: "service_location"
// outside the protected folders; a busy service database is tried again, six times in all.
Status installService(const std::filesystem::path& executable, const ServiceSetup& setup = {});
// One attempt of the above, from an existing registration stopped first
// ("service_stop_failed" when it will not stop).
Status installServiceOnce(const std::filesystem::path& executable, const ServiceSetup& setup = {});
// Stops and removes the service and its core folder; errors are ignored.
void uninstallService(const ServiceSetup& setup = {});

// The "--install-service" and "--uninstall-service" roles; their exit codes.
int installServiceRole();
int uninstallServiceRole();

}  // namespace mirtal
