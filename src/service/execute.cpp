#include "service/execute.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "core/core.h"
#include "install/record.h"
#include "platform/machine.h"
#include "platform/pipe.h"
#include "platform/services.h"
#include "service/host.h"
#include "install/location.h"
#include "service/svcproto.h"
#include "util/utf8.h"

namespace mirtal {

namespace {

using namespace std::chrono_literals;

// The in-session core runner, working in the service's core folder.
class ServiceHostedCore : public HostedCore {
 public:
  explicit ServiceHostedCore(std::filesystem::path dir) : core_(Core::Options{.dir = std::move(dir)}) {}

  void setOnExit(Core::ExitHandler onExit) { core_.setOnExit(std::move(onExit)); }

  Status start(const std::string& config, int socksPort, const Context& ctx) override {
    return core_.Start(config, socksPort, ctx);
  }
  void stop() override { core_.Stop(); }
  bool running() override { return core_.Running(); }
  std::string logTail(std::size_t bytes) override { return core_.LogTail(bytes); }

 private:
  Core core_;
};

// A refusal to run, said on the standard error stream, which the service manager keeps.
void refuse(const std::string& why) { std::fprintf(stderr, "mirtalvpn --service: %s\n", why.c_str()); }

}  // namespace

std::filesystem::path serviceCoreDir(const std::filesystem::path& executable) {
  return executable.parent_path() / "core";
}

void warmPipe(const std::string& pipe) {
  (void)svcCall(5s, svcCommand("hello"), SvcCallOptions{pipe, 2s});
}

void scheduleServiceStart() { startServiceLater(kServiceName, std::chrono::seconds(2)); }

int executeService(ServiceControl& control, const ServiceUpdateSteps& update) {
  auto exe = executablePath();
  if (!exe) {
    refuse("cannot tell where its own executable is: " + exe.error().text());
    return kServiceExitUnprotected;
  }
  if (!protectedInstallPath(*exe)) {
    refuse("refusing to run from " + exe->string() +
           ": the service runs only from a folder that only the administrator can change");
    return kServiceExitUnprotected;
  }

  removeReplacedExecutable(*exe);
  // The service runs as the administrator, so it can keep the setup record's version true.
  syncInstalledVersion(*exe);

  std::optional<ServiceHostedCore> core(std::in_place, serviceCoreDir(*exe));
  ServiceHostOptions options;
  options.requestRestart = [&control] { control.requestRestart(); };
  // Nothing changes until a verified copy stands beside the executable; the copy never stays.
  options.applyUpdate = [&update, &core, &exe](const std::string& path) -> Status {
    auto staged = update.stage(pathFromUtf8(path), *exe);
    if (!staged) return fail(staged.error());
    core->stop();
    auto replaced = update.replace(*staged, *exe);
    std::error_code ignored;
    std::filesystem::remove(*staged, ignored);
    return replaced;
  };
  mirtalService service(*core, std::move(options));
  core->setOnExit([&service](const Error& error) { service.coreExited(error); });
  if (auto started = service.start(); !started) {
    refuse("cannot open the control endpoint: " + started.error().text());
    return kServiceExitNoEndpoint;
  }
  std::jthread warm([] { warmPipe(controlPipeName()); });

  control.reportRunning();
  ServiceWake wake = control.waitForRequest();
  service.shutdown();
  // A core that ended by itself (the manager stops the whole unit at once) may still be
  // reporting its exit to the service: that ends here, while the service still exists.
  core.reset();
  if (wake == ServiceWake::restart) scheduleServiceStart();
  return 0;
}

int serviceRole(const ServiceUpdateSteps& update) {
  return runAsService(kServiceName,
                      [&update](ServiceControl& control) { return executeService(control, update); });
}

}  // namespace mirtal
