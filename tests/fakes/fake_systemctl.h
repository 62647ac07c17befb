#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_folder.h"

namespace mirtal::testing {

// Puts the fake systemctl of tests/fakes first on PATH for the life of this object, with
// its units in a private folder.
class FakeSystemctl {
 public:
  FakeSystemctl() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    auto fakes = std::filesystem::path(__FILE__).parent_path();
    ::setenv("PATH", (fakes.string() + ":" + oldPath_).c_str(), 1);
    ::setenv("FAKE_SYSTEMCTL_DIR", units_.path().c_str(), 1);
  }
  ~FakeSystemctl() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_SYSTEMCTL_DIR");
  }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;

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
  std::string oldPath_;
  TempFolder units_;
};

}  // namespace mirtal::testing
