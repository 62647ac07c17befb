#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "app/shell.h"
#include "app/state.h"
#include "app/store.h"
#include "platform/values.h"
#include "service/svcproto.h"
#include "sysproxy/sysproxy.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// Shows a desktop notification (title, body).
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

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

// The way to the privileged service that runs the core in TUN mode.
struct ServiceLink {
  // Makes sure the service of this build runs and answers; allowPrompt lets it ask the user
  // for administrator rights to install or repair it. Its waits end when life ends.
  std::function<bool(bool allowPrompt, const Context& life)> ensure;
  SvcCallOptions call;  // its endpoint; empty: the system's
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
};

// The hub of the desktop client: it owns the state snapshot and the session record, runs the
// background tasks and is the one object the page can call.
class App {
 public:
  explicit App(AppDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static std::unique_ptr<App> NewApp();

  void setAutoConnect(bool on) { autoConnect = on; }

  // The page's methods, registered with the shell by boundMethods().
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

  // Hooks of the shell.
  void startup(ShellContext& shell);
  bool beforeClose();
  void shutdown();
  void secondInstance(const std::vector<std::string>& args, const std::filesystem::path& workingDir);

  void showWindow();
  void quitApp();
  void emit();
  std::string setError(const Error& error);

  bool isLoggedIn();
  // The session's subscription as the service last described it (object or null).
  nlohmann::json session();
  std::string token();
  void applySession(const Table& record);
  void dropSession();
  Status refreshSession();
  Status loadServers();
  void applyServers(const Table& answer);
  void checkInbox();

 private:
  void prepareService();
  void boot();
  using LoginPoll = Reply (API::*)(const Context&, std::string_view) const;
  // Opens the sign-in page the service gave for a browser or bot sign-in and polls until the
  // sign-in ends; the error code, or "" once the page is open.
  std::string startLogin(const Reply& started, const char* linkKey, const std::string& via,
                         const std::string& linkSuffix, LoginPoll poll);
  void endLoginLocked();  // mu held
  void pollLogin(const std::string& loginId, LoginPoll poll);
  void waitPayment();
  void inboxLoop();
  void openInDefaultBrowser(const std::string& address);
  // Runs fn on the background tasks of the app.
  void spawn(std::function<void()> fn);

  AppDeps deps;
  std::unique_ptr<SystemProxy> sysProxy;
  std::atomic<ShellContext*> ctx = nullptr;
  bool autoConnect = false;

  // Serialises connect attempts, disconnects and the start-up service preparation; taken
  // before mu, never while mu is held.
  std::mutex connectMu;
  std::mutex mu;
  stored store;
  State state;
  std::string login;
  std::string loginLink;
  bool quitting = false;
  bool hiddenOnce = false;

  Context life;  // ends at shutdown: every background task watches it
  TaskGroup tasks;
};

}  // namespace mirtal
