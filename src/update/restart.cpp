#include "update/restart.h"

#include "platform/process.h"
#include "platform/processes.h"

namespace mirtal {

std::vector<std::string> restartArguments(int pid, bool connect) {
  std::vector<std::string> args = {"--wait-pid", std::to_string(pid)};
  if (connect) args.emplace_back("--connect");
  return args;
}

Status relaunch(const std::filesystem::path& executable, bool connect) {
  return startDetached({executable,
                        restartArguments(currentProcessId(), connect),
                        {},
                        executable.parent_path(),
                        DiscardOutput{}});
}

void waitForPID(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  (void)waitForProcessEnd(pid, limit);
}

}  // namespace mirtal
