#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/launch.h"
#include "app/shell.h"
#include "service/execute.h"
#include "util/embedded.h"

using namespace mirtal;

namespace {

ShellOptions windowOptions(App& app) {
  ShellOptions o;
  o.title = "Миртал VPN";
  o.width = 1000;
  o.height = 640;
  o.minWidth = 860;
  o.minHeight = 560;
  o.background[0] = 11;
  o.background[1] = 20;
  o.background[2] = 16;
  o.background[3] = 255;
  o.darkTheme = true;
  o.assets = frontendFiles();
  o.methods = app.boundMethods();
  o.singleInstanceId = "com.mirtalvpn.desktop";
  o.onStartup = [&app](ShellContext& shell) { app.startup(shell); };
  o.onBeforeClose = [&app] { return app.beforeClose(); };
  o.onShutdown = [&app] { app.shutdown(); };
  o.onSecondInstance = [&app](std::vector<std::string> args, std::filesystem::path dir) {
    app.secondInstance(args, dir);
  };
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (isServiceLaunch(args)) return serviceRole(serviceUpdateSteps());
  PrelaunchOutcome launch = prelaunch(args);
  if (launch.exitCode) return *launch.exitCode;

  if (frontendFiles().empty()) {
    std::fputs("mirtalvpn: the embedded page is missing\n", stderr);
    return 1;
  }
  auto app = App::NewApp();
  app->setAutoConnect(launch.flags.AutoConnect);
  if (auto run = runShell(windowOptions(*app), args); !run) {
    std::fprintf(stderr, "mirtalvpn: %s\n", run.error().text().c_str());
    return 1;
  }
  return 0;
}
