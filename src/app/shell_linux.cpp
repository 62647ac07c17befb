#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/bridge.h"
#include "app/shell.h"
#include "app/window_linux.h"
#include "platform/browser.h"
#include "platform/file_io.h"
#include "platform/instance.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

bool headlessRequested() {
  const char* shell = std::getenv("MIRTAL_SHELL");
  return shell && std::string_view(shell) == "headless";
}

// Runs the application on the GLib main loop: with a WebKit window when there is a display,
// or headless with the bridge alone (tests, or a machine without a desktop), where the page
// is opened in a browser from the printed address.
class LinuxShell final : public ShellContext {
 public:
  explicit LinuxShell(const ShellOptions& options) : options_(options) {}

  ~LinuxShell() override {
    if (loop_) g_main_loop_unref(loop_);
  }

  Status run(bool headless) {
    BridgeOptions bridgeOptions;
    bridgeOptions.assets = options_.assets;
    bridgeOptions.methods = options_.methods;
    if (!headless) {
      bridgeOptions.writeClipboard = [this](const std::string& text) {
        onMainLoop([text] { setClipboardText(text); });
        return true;
      };
    }
    auto bridge = Bridge::start(std::move(bridgeOptions));
    if (!bridge) return fail(bridge.error());
    bridge_ = std::move(*bridge);

    if (headless) {
      if (auto announced = announce(bridge_->launchAddress()); !announced) return fail(announced.error());
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
    if (!headless) {
      window_ = std::make_unique<WebWindow>(options_, bridge_->origin(), [this] { requestClose(); });
      window_->open(bridge_->launchAddress());
    }
    if (options_.onStartup) options_.onStartup(*this);

    g_main_loop_run(loop_);

    ended_ = true;
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (window_) window_->hide();
    if (options_.onShutdown) options_.onShutdown();
    bridge_->stop();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    window_.reset();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return {};
  }

  void emitEvent(const std::string& name, const nlohmann::json& payload) override {
    bridge_->emit(name, payload);
  }

  void showWindow() override {
    onMainLoop([this] {
      if (window_) window_->show();
    });
  }

  void hideWindow() override {
    onMainLoop([this] {
      if (window_) window_->hide();
    });
  }

  void unminimiseWindow() override {
    onMainLoop([this] {
      if (window_) window_->unminimise();
    });
  }

  void quit() override {
    onMainLoop([this] { requestClose(); });
  }

  Status openURL(const std::string& address) override { return openInBrowser(address); }

 private:
  // Without a window the page is opened from this address: on standard output, and in the
  // file named by MIRTAL_UI_URL_FILE for a test to read. The code in it is spent by the
  // first browser that opens it.
  static Status announce(const std::string& address) {
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
    if (const char* file = std::getenv("MIRTAL_UI_URL_FILE"); file && *file) {
      if (auto written = writeFileAtomic(file, address + "\n"); !written) return fail(written.error());
    }
    return {};
  }

  // GTK is used from its main thread only; other threads queue their work to it.
  void onMainLoop(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([this, task = std::move(task)] {
          if (!ended_) task();
        }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // A close asked for by the user or by quit(): the before-close hook may keep the window.
  void requestClose() {
    if (options_.onBeforeClose && options_.onBeforeClose()) return;
    g_main_loop_quit(loop_);
  }

  // SIGINT and SIGTERM end the application without asking.
  static gboolean onSignal(gpointer self) {
    g_main_loop_quit(static_cast<LinuxShell*>(self)->loop_);
    return G_SOURCE_CONTINUE;
  }

  const ShellOptions& options_;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<WebWindow> window_;  // main thread only
  bool ended_ = false;                 // main thread only
  std::mutex mu_;
  bool closed_ = false;  // no more work for the main loop
};

}  // namespace

Status runShell(const ShellOptions& options, const std::vector<std::string>& args) {
  if (options.singleInstanceId.empty()) return fail("shell: no single-instance identifier");
  std::error_code ec;
  const Launch launch{args, fs::current_path(ec)};
  auto lock = claimInstance(options.singleInstanceId, launch, [&options](Launch later) {
    if (options.onSecondInstance)
      options.onSecondInstance(std::move(later.args), std::move(later.workingDir));
  });
  if (!lock) return fail(lock.error());
  if (!*lock) return {};  // the running instance took this launch

  bool headless = headlessRequested();
  if (!headless && !gtk_init_check(nullptr, nullptr)) {
    std::fputs("mirtalvpn: no display, running without a window\n", stderr);
    headless = true;
  }
  LinuxShell shell(options);
  auto ran = shell.run(headless);
  // No later launch may reach the hooks once the shell is gone.
  lock->reset();
  return ran;
}

}  // namespace mirtal
