#include "report/commands.h"

#include "platform/process.h"
#include "util/context.h"

namespace mirtal {

std::string runReportCommand(const ReportCommand& command, std::chrono::milliseconds limit) {
  const ProcessSpec spec{.program = command.program, .args = command.args, .environment = {}, .workingDir = {},
                         .output = PipeOutput{}};
  const CaptureLimit keepLast{.bytes = kReportCommandOutputLimit, .keep = KeptOutput::last};
  std::string output;
  std::string failure;
  if (auto captured = captureCommand(spec, Context().withTimeout(limit), keepLast); !captured) {
    failure = captured.error().text();
  } else {
    output = std::move(captured->output);
    if (!captured->ended)
      failure = "killed after " + std::to_string(limit.count()) + " ms: " + captured->ended.error().text();
    else if (!captured->ended->success())
      failure = captured->ended->text();
  }
  if (!failure.empty()) output += "\n[" + failure + "]\n";
  if (output.size() > kReportCommandOutputLimit) output.erase(0, output.size() - kReportCommandOutputLimit);
  return output;
}

}  // namespace mirtal
