#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/bridge.h"
#include "app/shell.h"
#include "app/window_module.h"
#include "platform/browser.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/module.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

bool headlessRequested() {
  const char* shell = std::getenv("MIRTAL_SHELL");
  return shell && std::string_view(shell) == "headless";
}

// The window module named in the options, connected to the display; null, said on standard
// error, when there is no window to open: the client then runs headless, and its printed
// address opens the page in a browser.
const MirtalWindowModule* windowModule(const fs::path& file) {
  auto entry = moduleSymbol(file, kWindowModuleEntry);
  if (!entry) {
    std::fprintf(stderr, "mirtalvpn: the window cannot open (%s), running without a window\n",
                 entry.error().text().c_str());
    return nullptr;
  }
  const auto* module = reinterpret_cast<const MirtalWindowModule* (*)()>(*entry)();
  if (!module || module->version != kWindowModuleVersion) {
    std::fprintf(stderr, "mirtalvpn: the window cannot open (%s is from another build), running without a window\n",
                 file.c_str());
    return nullptr;
  }
  if (!module->connectDisplay()) {
    std::fputs("mirtalvpn: no display, running without a window\n", stderr);
    return nullptr;
  }
  return module;
}

MirtalWindowLook windowLook(const ShellOptions& options) {
  MirtalWindowLook look{};
  look.title = options.title.c_str();
  look.width = options.width;
  look.height = options.height;
  look.minWidth = options.minWidth;
  look.minHeight = options.minHeight;
  std::copy(std::begin(options.background), std::end(options.background), look.background);
  look.darkTheme = options.darkTheme;
  return look;
}

// Runs the application on the GLib main loop: with the window module's WebKit window, which
// runs on the same loop, or headless with the bridge alone (tests, or a machine without a
// desktop), where the page is opened in a browser from the printed address.
class LinuxShell final : public ShellContext {
 public:
  explicit LinuxShell(const ShellOptions& options) : options_(options) {}

  ~LinuxShell() override {
    if (loop_) g_main_loop_unref(loop_);
  }

  // `module` null: headless.
  Status run(const MirtalWindowModule* module) {
    module_ = module;
    const bool headless = !module_;
    BridgeOptions bridgeOptions;
    bridgeOptions.assets = options_.assets;
    bridgeOptions.methods = options_.methods;
    if (!headless) {
      bridgeOptions.writeClipboard = [this](const std::string& text) {
        onMainLoop([this, text] { module_->setClipboardText(text.data(), text.size()); });
        return true;
      };
    }
    auto bridge = Bridge::start(std::move(bridgeOptions));
    if (!bridge) return fail(bridge.error());
    bridge_ = std::move(*bridge);

    if (headless) {
      if (auto announced = announce(bridge_->launchAddress()); !announced) return fail(announced.error());
      std::lock_guard lock(mu_);
      announcing_ = true;
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
    if (!headless) {
      const MirtalWindowLook look = windowLook(options_);
      window_ = module_->create(
          &look, bridge_->origin().c_str(), [](void* self) { static_cast<LinuxShell*>(self)->requestClose(); },
          this);
      module_->open(window_, bridge_->launchAddress().c_str());
    }
    if (options_.onStartup) options_.onStartup(*this);

    g_main_loop_run(loop_);

    ended_ = true;
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (window_) module_->hide(window_);
    if (options_.onShutdown) options_.onShutdown();
    bridge_->stop();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    if (window_) module_->destroy(window_);
    window_ = nullptr;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return {};
  }

  void emitEvent(const std::string& name, const JsonText& payload) override {
    bridge_->emit(name, payload);
  }

  void showWindow() override {
    onMainLoop([this] {
      if (window_) module_->show(window_);
    });
  }

  void hideWindow() override {
    onMainLoop([this] {
      if (window_) module_->hide(window_);
    });
  }

  void unminimiseWindow() override {
    onMainLoop([this] {
      if (window_) module_->unminimise(window_);
    });
  }

  void quit() override {
    onMainLoop([this] { requestClose(); });
  }

  Status openURL(const std::string& address) override { return openInBrowser(address); }

  // A later launch, on the instance lock's thread. The hook brings the window forward; without
  // a window the user asked for the page again, having lost or spent its address, so a new one
  // is announced as the first was and told to that launch. Nothing is told while the bridge is
  // not serving yet (its first address is still to come) or any more.
  std::string takeLaterLaunch(Launch later) {
    if (options_.onSecondInstance)
      options_.onSecondInstance(std::move(later.args), std::move(later.workingDir));
    std::lock_guard lock(mu_);
    if (!announcing_ || closed_) return {};
    auto address = bridge_->renewLaunchAddress();
    if (!address) {
      std::fprintf(stderr, "mirtalvpn: no new address for a later launch: %s\n",
                   address.error().text().c_str());
      return {};
    }
    // The launch still gets the address when the file cannot take it.
    if (auto announced = announce(*address); !announced)
      std::fprintf(stderr, "mirtalvpn: %s\n", announced.error().text().c_str());
    return *address;
  }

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

  // The window is used from the main loop's thread only; other threads queue their work to it.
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
  const MirtalWindowModule* module_ = nullptr;  // null: headless
  MirtalWindow* window_ = nullptr;              // main thread only
  bool ended_ = false;                          // main thread only
  std::mutex mu_;
  bool closed_ = false;      // no more work for the main loop
  bool announcing_ = false;  // headless and serving: later launches get a new address
};

// A launch that the running instance took ends here; it would end silently, but a user who
// started it for a new address of the page gets it here too.
void tellLaterLaunch(const std::string& address) {
  if (address.empty()) return;
  std::printf("mirtalvpn: already running; a new one-time address of its page:\n%s\n", address.c_str());
  std::fflush(stdout);
}

}  // namespace

Status runShell(const ShellOptions& options, const std::vector<std::string>& args) {
  if (options.singleInstanceId.empty()) return fail("shell: no single-instance identifier");
  std::error_code ec;
  const Launch launch{args, fs::current_path(ec)};
  LinuxShell shell(options);
  auto claim = claimInstance(options.singleInstanceId, launch,
                             [&shell](Launch later) { return shell.takeLaterLaunch(std::move(later)); });
  if (!claim) return fail(claim.error());
  if (!claim->lock) {
    tellLaterLaunch(claim->answer);
    return {};
  }

  auto ran = shell.run(headlessRequested() ? nullptr : windowModule(options.windowModule));
  // No later launch may reach the hooks once the shell is gone.
  claim->lock.reset();
  return ran;
}

}  // namespace mirtal
