#include <chrono>
#include <sstream>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/services.h"
#include "util/context.h"
#include "util/files.h"

namespace mirtal {

namespace {

using namespace std::chrono_literals;

// systemd answers in milliseconds; a manager that hangs must not hang its caller.
constexpr auto kCommandLimit = 10s;

// systemd reads ExecStart with its own quoting rules and expands "%" specifiers.
std::string execStartWord(const std::string& text) {
  std::string word = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') word += '\\';
    if (c == '%') word += '%';
    word += c;
  }
  return word + "\"";
}

std::string unitText(const ServiceRegistration& r) {
  return "[Unit]\n"
         "Description=" +
         r.displayName + " — " + r.description +
         "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         execStartWord(r.executable.string()) +
         " --service\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "RestartPreventExitStatus=1 2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

class SystemdServices : public ServiceManager {
 public:
  explicit SystemdServices(std::filesystem::path unitFolder) : unitFolder_(std::move(unitFolder)) {}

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

  Status install(const ServiceRegistration& registration) override {
    std::filesystem::path file = unitFolder_ / unit(registration.name);
    std::string text = unitText(registration);
    auto current = readFile(file);
    if (!current || *current != text) {
      if (auto written =
              writeFileAtomic(file, text,
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
          !written)
        return fail(written.error());
      if (auto out = systemctl({"daemon-reload"}); !out) return fail(out.error());
    }
    if (auto out = systemctl({"enable", "--", unit(registration.name)}); !out) return fail(out.error());
    return {};
  }

  Status start(const std::string& name) override {
    auto out = systemctl({"start", "--no-block", "--", unit(name)});
    if (!out) return fail(out.error());
    return {};
  }

  Status remove(const std::string& name) override {
    std::filesystem::path file = unitFolder_ / unit(name);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return {};
    (void)systemctl({"disable", "--", unit(name)});
    if (!std::filesystem::remove(file, ec) && ec)
      return fail("remove " + file.string() + ": " + ec.message());
    if (auto out = systemctl({"daemon-reload"}); !out) return fail(out.error());
    return {};
  }

  static std::string unit(const std::string& name) { return name + ".service"; }

 private:

  static Result<std::string> systemctl(std::vector<std::string> args) {
    Context ctx = Context().withTimeout(kCommandLimit);
    auto run = runCommand(ProcessSpec{"systemctl", std::move(args), {{"SYSTEMD_PAGER", ""}}, {}, {}}, ctx,
                          64 * 1024);
    if (!run) return fail("systemctl: " + run.error().text());
    if (!run->status.success()) return fail("systemctl: " + run->status.text());
    return std::move(run->output);
  }

  std::filesystem::path unitFolder_;
};

}  // namespace

void startServiceLater(const std::string& name, std::chrono::seconds delay) {
  // A transient timer of systemd's own: a child of ours would be ended with the service.
  Context ctx = Context().withTimeout(kCommandLimit);
  (void)runCommand(ProcessSpec{"systemd-run",
                               {"--on-active=" + std::to_string(delay.count()), "--timer-property=AccuracySec=100ms",
                                "--", "systemctl", "start", "--no-block", SystemdServices::unit(name)},
                               {},
                               {},
                               {}},
                   ctx);
}

Result<std::unique_ptr<ServiceManager>> openServiceManager(ServiceAccess access) {
  return openServiceManagerAt(access, {});
}

Result<std::unique_ptr<ServiceManager>> openServiceManagerAt(ServiceAccess,
                                                             const ServiceManagerPlace& place) {
  // systemd checks rights per request, so there is nothing to open beforehand.
  return std::make_unique<SystemdServices>(place.unitFolder.empty() ? "/etc/systemd/system"
                                                                    : place.unitFolder);
}

}  // namespace mirtal
