#include "app/launch.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "api/settings.h"
#include "install/location.h"
#include "install/record.h"
#include "install/uninstall.h"
#include "platform/machine.h"
#include "platform/values.h"
#include "service/setup.h"
#include "update/restart.h"
#include "update/start.h"
#include "util/version.h"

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

// The site the updates come from, as this process's settings name it.
const UpdateSource& updateSource() {
  static const UpdateSource source({.siteOrigin = apiSettings().siteOrigin, .caFile = apiSettings().caFile});
  return source;
}

StagingLinks stagingLinks() {
  return {updateSource(), versionCode(),
          [](const std::filesystem::path& exe) { return protectedInstallPath(exe); }};
}

// The start-time housekeeping of a desktop launch, a pending update included; true when the
// updated build was started in this one's place. Its errors never stop the launch.
bool startTimeUpdate(const launchFlags& flags) {
  waitForPID(flags.WaitPID);
  auto exe = executablePath();
  if (!exe) return false;
  auto values = systemValueStore();
  const PendingStore store(updateDir(), versionCode());
  return applyUpdateAtStart(Context(),
                            {.executable = *exe,
                             .elevated = isElevated(),
                             .store = store,
                             .staging = stagingLinks(),
                             .values = *values,
                             .relaunch = relaunch},
                            flags.AutoConnect);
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
    std::printf("Миртал VPN %s\n", versionName());
    outcome.exitCode = 0;
  } else if (f.Uninstall) {
    uninstall(*systemValueStore(), messageBox);
    outcome.exitCode = 0;
  } else if (f.InstallService) {
    outcome.exitCode = installServiceRole();
  } else if (f.UninstallService) {
    outcome.exitCode = uninstallServiceRole();
  } else if (startTimeUpdate(f)) {
    outcome.exitCode = 0;
  }
  return outcome;
}

ServiceUpdateSteps serviceUpdateSteps() {
  return {.stage =
              [](const std::filesystem::path& source, const std::filesystem::path& exe) {
                return stageVerifiedUpdate(Context(), stagingLinks(), source, exe);
              },
          .replace = replaceFile};
}

}  // namespace mirtal
