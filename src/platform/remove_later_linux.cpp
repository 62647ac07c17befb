#include <string>

#include "platform/process.h"
#include "platform/remove_later.h"

namespace mirtal {

void removeFolderLater(const std::filesystem::path& folder, std::chrono::milliseconds delay) {
  // sleep takes a decimal fraction of seconds.
  std::string seconds =
      std::to_string(delay.count() / 1000) + "." + std::to_string(1000 + delay.count() % 1000).substr(1);
  // setsid -f forks the shell into a session of its own and returns at once, so the removal
  // outlives this process and never becomes its zombie. "$1" is the folder, as data.
  auto starter = Process::start(
      {"setsid",
       {"-f", "/bin/sh", "-c", "sleep \"$2\"; exec rm -rf -- \"$1\"", "sh", folder.string(), seconds},
       {},
       {},
       {}});
  if (starter) (void)starter->waitFor(std::chrono::seconds(5));
}

}  // namespace mirtal
