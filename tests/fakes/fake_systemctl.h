#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/process_scan.h"
#include "fakes/scoped_env.h"
#include "fakes/temp_folder.h"

namespace mirtal::testing {

// Puts the fake systemctl of tests/fakes first on PATH for the life of this object, with
// its units in a private folder.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    const char* path = std::getenv("PATH");
    env_.set("PATH", std::string(MIRTAL_TEST_FAKES) + ":" + (path ? path : ""));
    env_.set("FAKE_SYSTEMCTL_DIR", units_.path().string());
  }
  ~FakeSystemctl() { endServices(); }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

  // From now on "start" runs the program of the unit file in unitFolder as the service, with
  // its control socket at pipe, and "stop" ends it.
  void runServices(const std::filesystem::path& unitFolder, const std::string& pipe) {
    env_.set("FAKE_SYSTEMCTL_UNITS", unitFolder.string());
    env_.set("FAKE_SYSTEMCTL_PIPE", pipe);
  }

  // activeState: "active", "activating", "inactive", "failed", "deactivating".
  void setUnit(const std::string& service, const std::string& activeState) {
    std::ofstream(units_ / (service + ".service")) << activeState << "\n";
  }
  void markStuck(const std::string& service) { std::ofstream(units_ / (service + ".service.stuck")); }
  void markRefusing(const std::string& service) { std::ofstream(units_ / (service + ".service.refuse")); }

  std::vector<std::string> calls() const {
    std::ifstream in(units_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The units that were asked to stop, in order.
  std::vector<std::string> stops() const {
    std::vector<std::string> units;
    for (const auto& call : calls())
      if (call.starts_with("stop ")) units.push_back(call.substr(call.rfind(' ') + 1));
    return units;
  }

 private:
  // A service the test left running is asked to stop, then killed.
  void endServices() {
    for (const auto& entry : std::filesystem::directory_iterator(units_.path())) {
      if (entry.path().extension() != ".pid") continue;
      pid_t pid = 0;
      std::ifstream(entry.path()) >> pid;
      if (pid <= 0 || ::kill(pid, SIGTERM) != 0) continue;
      for (int i = 0; i < 100 && processRuns(pid); ++i) ::usleep(100'000);
      ::kill(pid, SIGKILL);
    }
  }

  ScopedEnv env_;
  TempFolder units_;
};

}  // namespace mirtal::testing
