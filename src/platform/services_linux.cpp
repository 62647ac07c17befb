#include <chrono>
#include <sstream>

#include "platform/process.h"
#include "platform/services.h"
#include "util/context.h"

namespace mirtal {

namespace {

using namespace std::chrono_literals;

// systemd answers in milliseconds; a manager that hangs must not hang its caller.
constexpr auto kCommandLimit = 10s;

class SystemdServices : public ServiceManager {
 public:
  Result<ServiceState> query(const std::string& name) override {
    auto out = systemctl({"show", "--property=LoadState,ActiveState", "--", unit(name)});
    if (!out) return fail(out.error());
    std::string loadState, activeState;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("LoadState=")) loadState = line.substr(10);
      if (line.starts_with("ActiveState=")) activeState = line.substr(12);
    }
    if (loadState == "not-found") return ServiceState::missing;
    if (loadState.empty() || activeState.empty()) return fail("systemctl: unexpected answer");
    if (activeState == "inactive" || activeState == "failed") return ServiceState::stopped;
    if (activeState == "deactivating") return ServiceState::stopPending;
    if (activeState == "activating") return ServiceState::startPending;
    return ServiceState::running;
  }

  Status requestStop(const std::string& name) override {
    auto out = systemctl({"stop", "--no-block", "--", unit(name)});
    if (!out) return fail(out.error());
    return {};
  }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }

  static Result<std::string> systemctl(std::vector<std::string> args) {
    Context ctx = Context().withTimeout(kCommandLimit);
    auto run = runCommand(ProcessSpec{"systemctl", std::move(args), {{"SYSTEMD_PAGER", ""}}, {}, {}}, ctx,
                          64 * 1024);
    if (!run) return fail("systemctl: " + run.error().text());
    if (!run->status.success()) return fail("systemctl: " + run->status.text());
    return std::move(run->output);
  }
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> openServiceManager(ServiceAccess) {
  // systemd checks rights per request, so there is nothing to open beforehand.
  return std::make_unique<SystemdServices>();
}

}  // namespace mirtal
