#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/files.h"

namespace mirtal::testing {

// Processes whose command line names the text, such as a core's configuration file: a core
// left behind would hold its port.
inline std::vector<int> processesNaming(const std::string& text) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto cmdline = readFile(entry.path() / "cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Whether the process runs; a zombie has ended, whoever is left to reap it.
inline bool processRuns(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto afterName = stat->rfind(") ");
  return afterName != std::string::npos && afterName + 2 < stat->size() && (*stat)[afterName + 2] != 'Z';
}

}  // namespace mirtal::testing
