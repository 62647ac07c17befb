#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/inbox.h"
#include "account/session.h"
#include "account/subscription.h"
#include "api/api.h"
#include "app/shell.h"
#include "app/tray.h"
#include "conflicts/choices.h"
#include "conflicts/conflicts.h"
#include "conflicts/sheet.h"
#include "connection/connection.h"
#include "connection/health.h"
#include "connection/servers.h"
#include "core/core.h"
#include "platform/browser.h"
#include "platform/machine.h"
#include "platform/values.h"
#include "report/report.h"
#include "service/setup.h"
#include "service/svcclient.h"
#include "state/hub.h"
#include "sysproxy/sysproxy.h"
#include "update/pending.h"
#include "update/restart.h"
#include "update/source.h"
#include "update/updater.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// The waits the system defines, replaceable so that tests run in milliseconds.
struct AppTimings {
  std::chrono::milliseconds loginPollEvery{2'000};
  std::chrono::milliseconds loginPollFor{600'000};
  int paymentChecks = 60;
  std::chrono::milliseconds paymentCheckEvery{5'000};
  std::chrono::milliseconds inboxFirstAfter{15'000};
  std::chrono::milliseconds inboxEvery{600'000};
  int serverLoadAttempts = 3;
  std::chrono::milliseconds serverLoadPause{3'000};
};

// What NewApp builds for real and tests replace.
struct AppDeps {
  SessionStore store;
  Notifier notify;
  std::shared_ptr<const API> api{};
  AppTimings timings{};
  // The user's proxy settings; none: the client never touches them (tests of other parts).
  std::shared_ptr<ValueStore> values{};
  // None: the client never asks for the service (tests of other parts).
  std::optional<ServiceLink> service{};
  // The client's own core; a folder given here is its protected one (an elevated client's).
  Core::Options core{};
  std::function<std::vector<Conflict>()> scanConflicts = [] { return mirtal::scanConflicts(); };
  std::function<bool()> elevated = isElevated;
  ConnectTimings connectTimings{};
  HealthClock* clock = &systemHealthClock();
  HealthTimings healthTimings{};
  // The desktop's notification area; none: no tray icon, and closing the window ends the client.
  std::shared_ptr<NotificationArea> tray{};
  ReportCommandTable reportCommands = mirtal::reportCommands();
  std::chrono::milliseconds reportCommandLimit{25'000};
  // Where updates come from; none: the client never looks for one (tests of other parts).
  std::shared_ptr<const UpdateSource> updateSource{};
  std::filesystem::path updateFolder = updateDir();
  UpdaterTimings updateTimings{};
  std::function<Result<std::filesystem::path>()> executable = executablePath;
  std::function<Status(const std::filesystem::path&, bool)> relaunch = mirtal::relaunch;
};

// The one object the page can call: the page's method table, the shell's hooks and the short
// flows that cross components (sign in, then load the servers). Everything else it forwards.
class App {
 public:
  explicit App(AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static std::unique_ptr<App> NewApp();

  void setAutoConnect(bool on) { autoConnect = on; }

  // The page's methods, registered with the shell by boundMethods(). The page gets the state
  // as encodedState() writes it.
  State GetState();
  std::vector<BoundMethod> boundMethods();

  // Sign-in and session.
  std::string LoginPassword(std::string login, std::string password);
  std::string RegisterPassword(std::string login, std::string password, std::string name);
  std::string BrowserLogin(std::string provider);
  std::string TelegramLogin();
  void ReopenLogin();
  void CancelBrowserLogin();
  void Logout();
  std::string Refresh();

  // Subscription, payment and devices.
  std::string TakeTrial();
  Table ApplyPromo(std::string code);
  Table Catalog();
  std::string Pay(std::string tariffId, std::string method);
  Table Devices();
  std::string ResetDevices();
  void OpenSupport();
  void OpenURL(std::string address);

  // Notices and servers.
  void MarkNoticesRead();
  void SelectServer(std::string id);

  // The connection.
  std::string Connect();
  std::string ConnectProxy();
  void Disconnect();

  // The conflicts sheet.
  std::string UnloadConflicts();
  std::string ConnectIgnoringConflicts();
  void DismissConflicts();
  void HideAVWarning();

  // Self-update: "Обновить сейчас" and "Скачать установщик".
  std::string ApplyUpdate();

  // The diagnostic report: its code for the page, and the archive it sends.
  std::string SendReport(std::string note);
  Result<std::string> buildReport();

  // Hooks of the shell.
  void startup(ShellContext& shell);
  bool beforeClose();
  void shutdown();
  void secondInstance(const std::vector<std::string>& args, const std::filesystem::path& workingDir);

  void showWindow();
  void quitApp();
  // The core ended by itself: the connection it carried is recovered, or ended.
  void handleCoreExit(const Error& error);
  void emit();
  std::string setError(const Error& error);

 private:
  JsonText encodedState();
  void prepareService();
  void boot();
  // Loads the servers for the session just applied and shows the result.
  void loadServersAndEmit();
  // Opens an address for the page when it passes the allow-list.
  void openAddress(const std::string& address);
  // Runs fn on the background tasks of the app.
  void spawn(std::function<void()> fn);
  // spawn and openAddress as the components take them.
  Spawn spawner();
  OpenAddress opener();
  ReportLinks reportLinks();
  ReportFacts reportFacts();
  UpdaterLinks updaterLinks();

  AppDeps deps;
  std::unique_ptr<SystemProxy> sysProxy;  // none: the client never touches the proxy settings
  std::atomic<ShellContext*> ctx = nullptr;
  bool autoConnect = false;

  std::mutex windowMu;
  bool hiddenOnce = false;

  Context life;  // ends at shutdown: every background task watches it
  TaskGroup tasks;
  StateHub hub;
  Account account;
  Subscription subscription;
  Inbox inbox;
  ServerList servers;
  ConflictSheet sheet;  // under the state lock
  Connection connection;
  HealthMonitor health;
  ConflictChoices choices;
  // After the connection: destroyed first, so no exit watcher reports to a connection gone.
  Core ownCore;
  ServiceCore serviceCore;
  DiagnosticReport report;
  PendingStore pendingUpdates;
  std::optional<Updater> updater;  // none without an update source
  std::unique_ptr<Tray> tray;  // none without a notification area
};

}  // namespace mirtal
