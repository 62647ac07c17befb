#include "platform/elevate.h"

#include <windows.h>

#include "platform/command_line_windows.h"
#include "platform/shell_execute_windows.h"

namespace mirtal {

// A declined prompt (ERROR_CANCELLED) and a failed start both come back at once, as false.
// An elevated child goes on by itself after the wait; only our handle to it is closed.
bool runElevated(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 std::chrono::milliseconds wait) {
  auto arguments = argumentLine(args);
  if (!arguments) return false;
  auto process = shellExecute({L"runas", executable.wstring(), std::move(*arguments), SW_HIDE});
  if (!process) return false;
  if (*process && wait.count() > 0) signalledWithin(process->get(), wait);
  return true;
}

}  // namespace mirtal
