#include <windows.h>

#include "app/launch.h"
#include "platform/process.h"
#include "platform/wide_windows.h"

namespace mirtal {

void messageBox(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, wideFromUtf8(text).value_or(std::wstring()).c_str(),
              wideFromUtf8(title).value_or(std::wstring()).c_str(), MB_OK | MB_ICONINFORMATION);
}

Status runHiddenScript(const std::string& script) {
  auto run = runCommand({"powershell.exe",
                         {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script},
                         {},
                         {},
                         {}},
                        Context());
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(run->status.text());
  return {};
}

}  // namespace mirtal
