#include "app/launch.h"

#include <charconv>
#include <filesystem>

#include "install/record.h"
#include "install/uninstall.h"
#include "platform/machine.h"
#include "platform/values.h"
#include "service/setup.h"

namespace mirtal {

launchFlags parseFlags(const std::vector<std::string>& args) {
  launchFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--connect") {
      flags.AutoConnect = true;
    } else if (a == "--uninstall") {
      flags.Uninstall = true;
    } else if (a == "--install-service") {
      flags.InstallService = true;
    } else if (a == "--uninstall-service") {
      flags.UninstallService = true;
    } else if (a == "--wait-pid" && i + 1 < args.size()) {
      const std::string& value = args[++i];
      int pid = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      flags.WaitPID = (ec == std::errc() && end == value.data() + value.size()) ? pid : 0;
    }
  }
  return flags;
}

bool isServiceLaunch(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--service") return true;
  return false;
}

namespace {

// The start-time housekeeping of a desktop launch. Its errors never stop the launch.
void tidyInstallation() {
  auto exe = executablePath();
  if (!exe) return;
  auto values = systemValueStore();
  // Two copies installed by the setup program: their files are the setup program's to change.
  if (setupUpdateRequired(*exe, *values)) return;
  removeReplacedExecutable(*exe);
  // A pending update is not applied in this build: self-update does not exist yet.
  syncInstalledVersion(*exe, *values);
}

}  // namespace

PrelaunchOutcome prelaunch(const std::vector<std::string>& args) {
  PrelaunchOutcome outcome{parseFlags(args), std::nullopt};
  const launchFlags& f = outcome.flags;
  if (f.Uninstall) {
    uninstall(*systemValueStore(), messageBox);
    outcome.exitCode = 0;
  } else if (f.InstallService) {
    outcome.exitCode = installServiceRole();
  } else if (f.UninstallService) {
    outcome.exitCode = uninstallServiceRole();
  } else {
    tidyInstallation();
  }
  return outcome;
}

}  // namespace mirtal
