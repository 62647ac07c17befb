#include "devservice/linux_program_windows.h"

#include <windows.h>

#include "platform/command_line_windows.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal::devservice {

Status startLinuxProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workingDir) {
  auto line = commandLine(program.wstring(), args);
  if (!line) return fail(line.error());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingDir.c_str(), &startup, &started))
    return fail("cannot start " + utf8FromPath(program) + ": " + windowsErrorText(GetLastError()));
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
  return {};
}

}  // namespace mirtal::devservice
