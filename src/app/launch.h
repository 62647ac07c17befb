#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/execute.h"
#include "util/error.h"

namespace mirtal {

struct launchFlags {
  int WaitPID = 0;
  bool AutoConnect = false;
  bool Uninstall = false;
  bool InstallService = false;
  bool UninstallService = false;
  bool Help = false;     // print the usage and end
  bool Version = false;  // print the version and end
  friend bool operator==(const launchFlags&, const launchFlags&) = default;
};

// Switches are compared whole and case-sensitively; anything else is ignored.
launchFlags parseFlags(const std::vector<std::string>& args);

// Whether the process is started by the service manager as the service host.
bool isServiceLaunch(const std::vector<std::string>& args);

struct PrelaunchOutcome {
  launchFlags flags;
  std::optional<int> exitCode;  // set when the process must end without a window
};

// The one-shot modes and the start-time housekeeping of a desktop launch: after waiting for
// the process named by "--wait-pid", a pending update is put in place and the new build
// started, and this process then ends without a window.
PrelaunchOutcome prelaunch(const std::vector<std::string>& args);

// The service's update steps: staging verified against the site's manifest, then replacing.
ServiceUpdateSteps serviceUpdateSteps();

// Shows a message to the user and returns when it has been seen (Windows: a message box;
// Linux: the standard error stream).
void messageBox(const std::string& title, const std::string& text);

// Runs a maintenance script hidden and waits for it (Windows: PowerShell; Linux: /bin/sh).
// A start failure or a non-zero exit is the error.
Status runHiddenScript(const std::string& script);

}  // namespace mirtal
