#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"
#include "app/state.h"
#include "app/store.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace mirtal {

// Shows a desktop notification (title, body).
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

// What NewApp builds for real and tests replace.
struct AppDeps {
  SessionStore store;
  Notifier notify;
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

  // Hooks of the shell.
  void startup(ShellContext& shell);
  bool beforeClose();
  void shutdown();
  void secondInstance(const std::vector<std::string>& args, const std::filesystem::path& workingDir);

  void showWindow();
  void quitApp();
  void emit();
  std::string setError(const Error& error);

 private:
  void boot();

  AppDeps deps;
  std::atomic<ShellContext*> ctx = nullptr;
  bool autoConnect = false;

  std::mutex mu;
  stored store;
  State state;
  bool quitting = false;
  bool hiddenOnce = false;

  Context life;  // ends at shutdown: every background task watches it
  TaskGroup tasks;
};

}  // namespace mirtal
