#include "app/launch.h"

#include <charconv>
#include <cstdio>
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
    } else if (a == "--help") {
      flags.Help = true;
    } else if (a == "--version") {
      flags.Version = true;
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

constexpr const char* kUsage =
    "Usage: mirtalvpn [switch...]\n"
    "Opens the Миртал VPN window unless a switch below ends the program first.\n"
    "  --connect            connect by itself once signed in with an active subscription\n"
    "  --wait-pid PID       first wait up to 15 s for process PID to end\n"
    "  --uninstall          remove this user's traces of the client and end\n"
    "  --install-service    install the privileged service and end\n"
    "  --uninstall-service  remove the privileged service and end\n"
    "  --service            run as the privileged service (the service manager starts it so)\n"
    "  --help               print this text and end\n"
    "  --version            print the version and end\n";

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
  // Asking what the program is never changes anything.
  if (f.Help) {
    std::fputs(kUsage, stdout);
    outcome.exitCode = 0;
  } else if (f.Version) {
    std::printf("Миртал VPN %s\n", MIRTAL_VERSION_NAME);
    outcome.exitCode = 0;
  } else if (f.Uninstall) {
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
