#include "platform/elevate.h"
#include "platform/process.h"

namespace mirtal {

// pkexec exits with 126 when the user dismissed the prompt and 127 when not authorised.
bool runElevated(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 std::chrono::milliseconds wait) {
  std::vector<std::string> pkexecArgs{"--disable-internal-agent", executable.string()};
  pkexecArgs.insert(pkexecArgs.end(), args.begin(), args.end());
  auto process = Process::start({"pkexec", std::move(pkexecArgs), {}, {}, {}});
  if (!process) return false;
  // Refusals come back at once. An elevated child can neither be signalled by us nor left
  // behind unowned, so one still at work after the wait is waited for to its end.
  auto status = process->waitFor(wait);
  ExitStatus ended = status ? *status : process->wait();
  return !(ended.signal == 0 && (ended.code == 126 || ended.code == 127));
}

}  // namespace mirtal
