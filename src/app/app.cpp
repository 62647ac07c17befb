#include "app/app.h"

#include <cstdio>

#include "app/binding.h"
#include "app/bridge.h"
#include "install/location.h"
#include "install/record.h"
#include "platform/elevate.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "service/setup.h"
#include "util/version.h"

namespace mirtal {

App::App(AppDeps deps_)
    : deps(std::move(deps_)),
      sysProxy(deps.values ? std::make_unique<SystemProxy>(*deps.values, proxyBackupPath()) : nullptr),
      hub(deps.store, versionName()),
      account(hub, deps.api, SignInTimings{deps.timings.loginPollEvery, deps.timings.loginPollFor}, life,
              spawner(), opener(),
              AccountEvents{.sessionApplied = [this] { spawn([this] { inbox.check(); }); },
                            .signedInElsewhere =
                                [this] {
                                  loadServersAndEmit();
                                  showWindow();
                                }}),
      subscription(hub, deps.api, PaymentTimings{deps.timings.paymentChecks, deps.timings.paymentCheckEvery},
                   life, spawner(), opener(), account, [this] { loadServersAndEmit(); }),
      inbox(hub, deps.api, InboxTimings{deps.timings.inboxFirstAfter, deps.timings.inboxEvery}, life,
            deps.notify),
      servers(hub, deps.api, ServerLoadTimings{deps.timings.serverLoadAttempts, deps.timings.serverLoadPause},
              life),
      connection(hub, deps.api, servers, sheet,
                 CoreRunners{.own = ownCore,
                             .ownHasFolder = !deps.core.dir.empty(),
                             .service = serviceCore,
                             .elevated = deps.elevated,
                             .ensureService =
                                 [this](bool allowPrompt) {
                                   return deps.service && deps.service->ensure(allowPrompt, life);
                                 },
                             .serviceRepairable =
                                 [] {
                                   auto own = executablePath();
                                   return own && serviceRepairAvailable(*own);
                                 }},
                 sysProxy.get(), ConnectionLinks{.scan = deps.scanConflicts, .showWindow = [this] { showWindow(); }},
                 deps.connectTimings),
      health(hub, connection, *deps.clock,
             [this](const Context& ctx, const std::string& proxy, std::chrono::milliseconds limit,
                    const std::optional<IpAddress>& reference) {
               return connection.probeExit(ctx, proxy, limit, reference);
             },
             deps.healthTimings),
      choices(hub, sheet,
              ConflictChoiceLinks{
                  .connect = [this](const std::string& mode,
                                    bool ignoreConflicts) { return connection.connect(mode, ignoreConflicts); },
                  .stopping = [this] { return connection.stoppingLocked(); },
                  .scan = deps.scanConflicts,
                  .elevated = deps.elevated,
                  .ensureServiceWithPrompt = [this] { return deps.service && deps.service->ensure(true, life); },
                  .inProcess = inProcessUnloader(),
                  .remote =
                      [this](const std::vector<std::string>& labels) {
                        return serviceUnload(labels, deps.service ? deps.service->call : SvcCallOptions{});
                      }}),
      ownCore(deps.core),
      serviceCore(ServiceCoreOptions{.call = deps.service ? deps.service->call : SvcCallOptions{}}),
      report(hub, deps.api, life, reportLinks()),
      pendingUpdates(deps.updateFolder, versionCode()) {
  if (deps.updateSource)
    updater.emplace(hub, *deps.updateSource, pendingUpdates, life, updaterLinks(), deps.updateTimings);
  if (deps.api) hub.update([&](State& state, stored&) { state.Site = siteHost(deps.api->settings()); });
  ownCore.setOnExit([this](const Error& error) { handleCoreExit(error); });
  serviceCore.setOnExit([this](const Error& error) { handleCoreExit(error); });
  if (deps.tray) {
    tray = std::make_unique<Tray>(*deps.tray, TrayLinks{.snapshot = [this] { return hub.snapshot(); },
                                                        .showWindow = [this] { showWindow(); },
                                                        .quitApp = [this] { quitApp(); },
                                                        .connect = [this] { (void)Connect(); },
                                                        .disconnect = [this] { Disconnect(); },
                                                        .spawn = spawner()});
  }
}

App::~App() {
  if (tray) tray->stop();
  life.cancel();
  tasks.stopAndJoin();
}

std::unique_ptr<App> App::NewApp() {
  std::shared_ptr<NotificationArea> area = systemNotificationArea();
  AppDeps deps{SessionStore(dataDir(),
                            [](const std::string& problem) {
                              std::fprintf(stderr, "mirtalvpn: %s\n", problem.c_str());
                            }),
               // showToast: a toast that cannot be shown is no reason to trouble anyone.
               [area](const std::string& title, const std::string& body) { (void)area->toast(title, body); },
               std::make_shared<const API>(apiSettings(), deviceIdentity(machineId(), hostName())),
               AppTimings{},
               systemValueStore(),
               ServiceLink{[](bool allowPrompt, const Context& life) {
                             ServiceSetup setup;
                             setup.life = life;
                             return ensureService(allowPrompt, setup);
                           },
                           {}}};
  // An elevated client installed in the protected place runs its core only from there.
  if (auto own = executablePath(); own && isElevated() && protectedInstallPath(*own))
    deps.core.dir = own->parent_path() / "core-ui";
  deps.tray = std::move(area);
  deps.updateSource = std::make_shared<const UpdateSource>(
      UpdateSourceSettings{.siteOrigin = apiSettings().siteOrigin, .caFile = apiSettings().caFile});
  return std::make_unique<App>(std::move(deps));
}

std::vector<BoundMethod> App::boundMethods() {
  return {
      bindMethod("GetState", this, &App::encodedState),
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
      bindMethod("Connect", this, &App::Connect),
      bindMethod("ConnectProxy", this, &App::ConnectProxy),
      bindMethod("Disconnect", this, &App::Disconnect),
      bindMethod("UnloadConflicts", this, &App::UnloadConflicts),
      bindMethod("ConnectIgnoringConflicts", this, &App::ConnectIgnoringConflicts),
      bindMethod("DismissConflicts", this, &App::DismissConflicts),
      bindMethod("HideAVWarning", this, &App::HideAVWarning),
      bindMethod("SendReport", this, &App::SendReport),
      bindMethod("ApplyUpdate", this, &App::ApplyUpdate),
  };
}

Spawn App::spawner() {
  return [this](std::function<void()> fn) { spawn(std::move(fn)); };
}

OpenAddress App::opener() {
  return [this](const std::string& address) { openAddress(address); };
}

void App::spawn(std::function<void()> fn) {
  tasks.spawn([fn = std::move(fn)](std::stop_token) { fn(); });
}

State App::GetState() { return hub.snapshot(); }

JsonText App::encodedState() { return encodeState(hub.snapshot()); }

void App::startup(ShellContext& shell) {
  ctx = &shell;
  hub.setPublisher([this](const JsonText& snapshot) {
    if (auto* shell = ctx.load()) shell->emitEvent("state", snapshot);
    if (tray) spawn([this] { tray->syncTray(); });
  });
  // A run killed while it replaced a file left the temporary copy behind. This instance holds
  // the single-instance lock, so nobody else is writing these folders now.
  removeInterruptedWrites(hub.store().dir());
  if (deps.values) deps.values->removeInterruptedWrites(Hive::currentUser);
  // A run that ended without restoring (a crash in proxy mode) left the user's proxy
  // pointing at a core that is gone.
  if (sysProxy) sysProxy->restoreSystemProxy();
  hub.load();
  if (tray) tray->startTray();
  if (deps.service) spawn([this] { prepareService(); });
  spawn([this] { boot(); });
  spawn([this] { inbox.run(); });
  spawn([this] { health.run(life); });
}

void App::boot() {
  if (std::string bearer = hub.token(); !bearer.empty()) {
    auto refreshed = account.refreshSession();
    if (!refreshed && errorCode(refreshed.error()) == "no_session") account.dropSessionOf(bearer);
  }
  hub.update([](State& state, stored&) { state.Ready = true; });
  emit();
  if (updater) spawn([this] { updater->updateLoop(); });
  if (!account.isLoggedIn()) return;
  loadServersAndEmit();
  if (autoConnect && subscriptionActive(account.session())) spawn([this] { (void)Connect(); });
}

void App::loadServersAndEmit() {
  (void)servers.load();
  emit();
}

std::string App::LoginPassword(std::string login, std::string password) {
  if (auto signedIn = account.loginPassword(login, password); !signedIn) return setError(signedIn.error());
  loadServersAndEmit();
  return "";
}

std::string App::RegisterPassword(std::string login, std::string password, std::string name) {
  if (auto registered = account.registerPassword(login, password, name); !registered)
    return setError(registered.error());
  emit();
  return "";
}

std::string App::BrowserLogin(std::string provider) { return account.browserLogin(provider); }

std::string App::TelegramLogin() { return account.telegramLogin(); }

void App::ReopenLogin() { account.reopenLogin(); }

void App::CancelBrowserLogin() { account.cancelBrowserLogin(); }

void App::Logout() {
  // The session goes first: an attempt that starts meanwhile (a reconnect after a new server
  // choice) then finds no token, and the stop that follows ends whatever still runs.
  account.logout();
  connection.stopConnection(nullptr, "");
}

std::string App::Refresh() {
  if (auto refreshed = account.refreshSession(); !refreshed) return setError(refreshed.error());
  loadServersAndEmit();
  return "";
}

std::string App::TakeTrial() {
  if (auto taken = subscription.takeTrial(); !taken) return setError(taken.error());
  loadServersAndEmit();
  return "";
}

Table App::ApplyPromo(std::string code) { return subscription.applyPromo(code); }

Table App::Catalog() { return subscription.catalog(); }

std::string App::Pay(std::string tariffId, std::string method) { return subscription.pay(tariffId, method); }

Table App::Devices() { return subscription.devices(); }

std::string App::ResetDevices() {
  if (auto reset = subscription.resetDevices(); !reset) return errorCode(reset.error());
  loadServersAndEmit();
  return "";
}

void App::OpenSupport() { openAddress(deps.api->settings().supportLink); }

void App::OpenURL(std::string address) { openAddress(address); }

void App::MarkNoticesRead() { inbox.markRead(); }

void App::SelectServer(std::string id) {
  // A new choice while connected reconnects, in TUN mode whatever the connection was.
  if (servers.select(id)) spawn([this] { (void)Connect(); });
}

std::string App::Connect() { return connection.connect("tun", false); }

std::string App::ConnectProxy() { return connection.connect("proxy", false); }

void App::Disconnect() { connection.stopConnection(nullptr, ""); }

std::string App::UnloadConflicts() { return choices.unloadConflicts(); }

std::string App::ConnectIgnoringConflicts() { return choices.connectIgnoringConflicts(); }

void App::DismissConflicts() { choices.dismiss(); }

void App::HideAVWarning() { choices.hideAVWarning(); }

std::string App::ApplyUpdate() { return updater ? updater->ApplyUpdate() : "update_missing"; }

UpdaterLinks App::updaterLinks() {
  return {.executable = deps.executable,
          .elevated = deps.elevated,
          .setupRequired = [](const std::filesystem::path& exe) { return setupUpdateRequired(exe); },
          .protectedInstall = [](const std::filesystem::path& exe) { return protectedInstallPath(exe); },
          .openAddress = opener(),
          .notify = deps.notify,
          .stopConnection = [this] { connection.stopConnection(nullptr, ""); },
          .serviceUpdate = [this](const std::string& path) -> Result<svcResponse> {
            if (!deps.service) return fail("service_missing");
            svcRequest request = svcCommand("update");
            request.Path = path;
            return svcCall(std::chrono::seconds(180), request, deps.service->call);
          },
          .relaunch = deps.relaunch,
          .runElevated =
              [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
                return runElevated(exe, args, std::chrono::milliseconds(0));
              },
          // The page hears that the update goes ahead before the client ends.
          .quit = [this] { afterAnswer([this] { quitApp(); }); },
          .ownProcessId = currentProcessId()};
}

void App::handleCoreExit(const Error& error) { health.recoverConnection(connection.current(), errorCode(error)); }

bool App::beforeClose() {
  if (connection.quitting()) return false;
  // With no icon in a notification area, a hidden window could only come back through a
  // second launch, and the client could not be quit at all: the close ends it as any
  // program's does (shutdown stops the connection first).
  if (!tray || !tray->shown()) return false;
  bool wasHidden;
  {
    std::lock_guard lock(windowMu);
    wasHidden = std::exchange(hiddenOnce, true);
  }
  if (auto* shell = ctx.load()) shell->hideWindow();
  if (!wasHidden) {
    spawn([this] {
      deps.notify("Миртал VPN работает в фоне", "Значок у часов: открыть окно, отключить VPN или выйти.");
    });
  }
  return true;
}

void App::quitApp() {
  connection.quit();
  if (auto* shell = ctx.load()) shell->quit();
}

void App::shutdown() {
  // Every wait on the network or the service ends first, so the attempt a quit cancels ends
  // at once; then the core and the user's proxy settings are put in order before the end.
  life.cancel();
  connection.quit();
  if (tray) tray->stop();
  tasks.stopAndJoin();
  hub.setPublisher({});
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

void App::emit() { hub.emit(); }

// The page and the service hand over addresses to open; only web pages (plain http only on the
// service's own site) and the support link's kind of link may leave the client.
void App::openAddress(const std::string& address) {
  const APISettings& settings = deps.api->settings();
  OpenableAddresses allowed{.httpOrigin = settings.siteOrigin, .schemes = {}};
  if (auto support = addressScheme(settings.supportLink);
      support && *support != "http" && *support != "https")
    allowed.schemes.push_back(*support);
  if (auto openable = checkOpenableAddress(address, allowed); !openable) {
    std::fprintf(stderr, "mirtalvpn: not opened: %s\n", openable.error().text().c_str());
    return;
  }
  if (auto* shell = ctx.load()) (void)shell->openURL(address);
}

std::string App::setError(const Error& error) { return hub.setError(error); }

}  // namespace mirtal
