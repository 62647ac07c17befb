#include "app/app.h"

#include <cstdio>

#include "account/subscription.h"
#include "app/binding.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "service/setup.h"

namespace mirtal {

App::App(AppDeps deps_) : deps(std::move(deps_)) {
  state.Version = MIRTAL_VERSION_NAME;
  if (deps.values) sysProxy = std::make_unique<SystemProxy>(*deps.values, proxyBackupPath());
}

App::~App() {
  life.cancel();
  tasks.stopAndJoin();
}

std::unique_ptr<App> App::NewApp() {
  AppDeps deps{SessionStore(dataDir(),
                            [](const std::string& problem) {
                              std::fprintf(stderr, "mirtalvpn: %s\n", problem.c_str());
                            }),
               [](const std::string& title, const std::string& body) {
                 // Desktop notifications arrive with the tray; until then they go to the console.
                 std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
               },
               std::make_shared<const API>(apiSettings(), deviceIdentity(machineId(), hostName())),
               AppTimings{},
               systemValueStore(),
               ServiceLink{[](bool allowPrompt, const Context& life) {
                             ServiceSetup setup;
                             setup.life = life;
                             return ensureService(allowPrompt, setup);
                           },
                           {}}};
  return std::make_unique<App>(std::move(deps));
}

std::vector<BoundMethod> App::boundMethods() {
  return {
      bindMethod("GetState", this, &App::GetState),
      bindMethod("LoginPassword", this, &App::LoginPassword),
      bindMethod("RegisterPassword", this, &App::RegisterPassword),
      bindMethod("BrowserLogin", this, &App::BrowserLogin),
      bindMethod("TelegramLogin", this, &App::TelegramLogin),
      bindMethod("ReopenLogin", this, &App::ReopenLogin),
      bindMethod("CancelBrowserLogin", this, &App::CancelBrowserLogin),
      bindMethod("Logout", this, &App::Logout),
      bindMethod("Refresh", this, &App::Refresh),
      bindMethod("SelectServer", this, &App::SelectServer),
      bindMethod("TakeTrial", this, &App::TakeTrial),
      bindMethod("ApplyPromo", this, &App::ApplyPromo),
      bindMethod("Catalog", this, &App::Catalog),
      bindMethod("Pay", this, &App::Pay),
      bindMethod("Devices", this, &App::Devices),
      bindMethod("ResetDevices", this, &App::ResetDevices),
      bindMethod("OpenSupport", this, &App::OpenSupport),
      bindMethod("OpenURL", this, &App::OpenURL),
      bindMethod("MarkNoticesRead", this, &App::MarkNoticesRead),
  };
}

void App::spawn(std::function<void()> fn) {
  tasks.spawn([fn = std::move(fn)](std::stop_token) { fn(); });
}

State App::GetState() {
  std::lock_guard lock(mu);
  State copy = state;
  copy.HasConnected = store.LastConnection.has_value();
  return copy;
}

void App::startup(ShellContext& shell) {
  ctx = &shell;
  // A run killed while it replaced a file left the temporary copy behind. This instance holds
  // the single-instance lock, so nobody else is writing these folders now.
  removeInterruptedWrites(deps.store.dir());
  if (deps.values) deps.values->removeInterruptedWrites(Hive::currentUser);
  // A run that ended without restoring (a crash in proxy mode) left the user's proxy
  // pointing at a core that is gone.
  if (sysProxy) sysProxy->restoreSystemProxy();
  stored loaded = deps.store.load();
  {
    std::lock_guard lock(mu);
    store = std::move(loaded);
    state.ServerID = store.ServerID;
  }
  if (deps.service) spawn([this] { prepareService(); });
  spawn([this] { boot(); });
  spawn([this] { inboxLoop(); });
}

void App::boot() {
  if (!token().empty()) {
    if (auto refreshed = refreshSession(); !refreshed && errorCode(refreshed.error()) == "no_session") dropSession();
  }
  {
    std::lock_guard lock(mu);
    state.Ready = true;
  }
  emit();
  if (!isLoggedIn()) return;
  (void)loadServers();
  emit();
  if (autoConnect && subscriptionActive(session()))
    std::fputs("mirtalvpn: --connect: connecting is not available in this build yet\n", stderr);
}

bool App::beforeClose() {
  bool wasQuitting, wasHidden;
  {
    std::lock_guard lock(mu);
    wasQuitting = quitting;
    wasHidden = hiddenOnce;
    hiddenOnce = true;
  }
  if (wasQuitting) return false;
  if (auto* shell = ctx.load()) shell->hideWindow();
  if (!wasHidden) {
    spawn([this] { deps.notify("Миртал VPN работает в фоне", "Значок у часов: открыть окно, отключить VPN или выйти."); });
  }
  return true;
}

void App::quitApp() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  if (auto* shell = ctx.load()) shell->quit();
}

void App::shutdown() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  life.cancel();
  tasks.stopAndJoin();
  ctx = nullptr;
}

void App::secondInstance(const std::vector<std::string>&, const std::filesystem::path&) {
  if (auto* shell = ctx.load()) {
    shell->unminimiseWindow();
    shell->showWindow();
  }
}

void App::showWindow() {
  if (auto* shell = ctx.load()) {
    shell->showWindow();
    shell->unminimiseWindow();
  }
}

void App::emit() {
  if (auto* shell = ctx.load()) shell->emitEvent("state", nlohmann::json(GetState()));
}

void App::openInDefaultBrowser(const std::string& address) {
  if (auto* shell = ctx.load()) (void)shell->openURL(address);
}

std::string App::setError(const Error& error) {
  std::string code = errorCode(error);
  {
    std::lock_guard lock(mu);
    state.Error = code;
  }
  emit();
  return code;
}

}  // namespace mirtal
