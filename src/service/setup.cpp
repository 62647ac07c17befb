#include "service/setup.h"

#include <cstdio>
#include <system_error>

#include "install/record.h"
#include "platform/elevate.h"
#include "platform/machine.h"
#include "service/execute.h"
#include "install/location.h"
#include "util/utf8.h"

namespace mirtal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInstallAttempts = 6;

ServiceRegistration registrationFor(const std::filesystem::path& executable) {
  return {kServiceName, "Миртал VPN",
          "Включает VPN Миртал для всех программ без запроса прав администратора.", executable};
}

Result<std::filesystem::path> ownExecutable(const ServiceSetup& setup) {
  if (!setup.ownExecutable.empty()) return setup.ownExecutable;
  return executablePath();
}

bool runsElevated(const ServiceSetup& setup) { return setup.elevated ? setup.elevated() : isElevated(); }

bool promptElevated(const ServiceSetup& setup, const std::filesystem::path& executable,
                    const std::vector<std::string>& args) {
  return setup.runElevated ? setup.runElevated(executable, args, setup.elevatedWait)
                           : runElevated(executable, args, setup.elevatedWait);
}

// Polls until the service manager reports the service running, or the limit passes.
bool becomesRunning(ServiceManager& manager, const ServiceSetup& setup) {
  auto deadline = Clock::now() + setup.startWait;
  for (;;) {
    if (auto state = manager.query(kServiceName); state && *state == ServiceState::running) return true;
    if (Clock::now() + setup.startPoll > deadline || !setup.life.sleepFor(setup.startPoll)) return false;
  }
}

}  // namespace

std::filesystem::path serviceExecutable(const std::filesystem::path& ownExecutable, ValueStore& values) {
  // With the setup program's copy elsewhere, the service keeps to the standard place.
  return setupUpdateRequired(ownExecutable, values) ? defaultServiceExecutable() : ownExecutable;
}

std::filesystem::path serviceExecutable(const std::filesystem::path& ownExecutable) {
  return serviceExecutable(ownExecutable, *systemValueStore());
}

bool serviceRepairAvailable(const std::filesystem::path& ownExecutable) {
  return protectedInstallPath(serviceExecutable(ownExecutable));
}

bool serviceInstalled(const ServiceSetup& setup) {
  auto manager = setup.openManager(ServiceAccess::query);
  if (!manager) return false;
  auto state = (*manager)->query(kServiceName);
  return state && *state != ServiceState::missing;
}

bool waitForService(const std::filesystem::path& expected, std::chrono::milliseconds limit,
                    const ServiceSetup& setup) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (serviceMatches(utf8FromPath(expected), setup.call)) return true;
    if (Clock::now() >= deadline || !setup.life.sleepFor(setup.answerPoll)) return false;
  }
}

bool ensureService(bool allowPrompt, const ServiceSetup& setup) {
  auto own = ownExecutable(setup);
  if (!own) return false;
  std::filesystem::path target = serviceExecutable(*own);
  if (!protectedInstallPath(target)) return false;
  if (serviceMatches(utf8FromPath(target), setup.call)) return true;
  if (serviceInstalled(setup) && waitForService(target, setup.answerWait, setup)) return true;
  if (runsElevated(setup))
    return installService(target, setup) && waitForService(target, setup.answerWait, setup);
  if (allowPrompt && promptElevated(setup, target, {"--install-service"}))
    return waitForService(target, setup.answerWait, setup);
  return false;
}

Status installService(const std::filesystem::path& executable, const ServiceSetup& setup) {
  if (!protectedInstallPath(executable)) return fail("service_location");
  Status result;
  for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
    result = installServiceOnce(executable, setup);
    if (result || result.error().text() != "service_database_locked") return result;
    if (!setup.life.sleepFor(setup.lockedPause)) break;
  }
  return result;
}

Status installServiceOnce(const std::filesystem::path& executable, const ServiceSetup& setup) {
  auto manager = setup.openManager(ServiceAccess::control);
  if (!manager) return fail(manager.error());
  ServiceManager& services = **manager;
  auto state = services.query(kServiceName);
  if (!state) return fail(state.error());
  // The registration is changed only while nothing runs from it.
  if (*state != ServiceState::missing && !stopService(services, kServiceName, setup.stopTimings))
    return fail("service_stop_failed");
  if (auto installed = services.install(registrationFor(executable)); !installed) return installed;
  if (auto started = services.start(kServiceName); !started && !becomesRunning(services, setup))
    return started;
  return {};
}

void uninstallService(const ServiceSetup& setup) {
  auto manager = setup.openManager(ServiceAccess::control);
  if (!manager) return;
  (void)stopService(**manager, kServiceName, setup.stopTimings);
  (void)(*manager)->remove(kServiceName);
  if (auto own = ownExecutable(setup)) {
    std::error_code ignored;
    std::filesystem::remove_all(serviceCoreDir(*own), ignored);
  }
}

int installServiceRole() {
  auto own = executablePath();
  Status result = own ? installService(*own) : Status(fail(own.error()));
  if (result && !waitForService(*own, std::chrono::seconds(15))) result = fail("service_missing");
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}

int uninstallServiceRole() {
  uninstallService();
  return 0;
}

}  // namespace mirtal
