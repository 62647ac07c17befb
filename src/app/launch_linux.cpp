#include <cstdio>

#include "app/launch.h"
#include "platform/process.h"

namespace mirtal {

void messageBox(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

Status runHiddenScript(const std::string& script) {
  auto run = runCommand({"/bin/sh", {"-c", script}, {}, {}, {}}, Context());
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(run->status.text());
  return {};
}

}  // namespace mirtal
