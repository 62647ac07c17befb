#include "update/restart.h"

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/processes.h"

namespace mirtal {

Status relaunch(const std::filesystem::path& executable, bool connect) {
  std::vector<std::string> args = {"--wait-pid", std::to_string(currentProcessId())};
  if (connect) args.emplace_back("--connect");
  return startDetached({executable, std::move(args), {}, executable.parent_path(), DiscardOutput{}});
}

void waitForPID(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return;
  (void)waitForProcessEnd(pid, limit);
}

}  // namespace mirtal
