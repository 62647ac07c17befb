#include "app/launch.h"

#include <charconv>
#include <cstdio>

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

int notBuiltYet(const char* what) {
  std::fprintf(stderr, "mirtalvpn: %s is not available in this build yet\n", what);
  return 1;
}

}  // namespace

PrelaunchOutcome prelaunch(const std::vector<std::string>& args) {
  PrelaunchOutcome outcome{parseFlags(args), std::nullopt};
  const launchFlags& f = outcome.flags;
  if (f.Uninstall) {
    outcome.exitCode = notBuiltYet("--uninstall");
  } else if (f.InstallService) {
    outcome.exitCode = installServiceRole();
  } else if (f.UninstallService) {
    outcome.exitCode = uninstallServiceRole();
  }
  // A desktop launch: the start-time update housekeeping is skipped until self-update exists.
  return outcome;
}

}  // namespace mirtal
