#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/bridge.h"
#include "app/shell.h"
#include "app/shell_instance.h"
#include "app/window_module.h"
#include "platform/browser.h"
#include "platform/machine.h"
#include "platform/module.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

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

// The module named in the options, else the one installed beside the executable.
fs::path windowModulePath(const ShellOptions& options) {
  if (!options.windowModule.empty()) return options.windowModule;
  auto exe = executablePath();
  return exe ? exe->parent_path() / MIRTAL_WINDOW_MODULE_NAME : fs::path(MIRTAL_WINDOW_MODULE_NAME);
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
  LinuxShell(const ShellOptions& options, LaterLaunches& later) : options_(options), later_(later) {}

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
      if (auto announced = announceAddress(bridge_->launchAddress()); !announced) return fail(announced.error());
      later_.announceFrom(*bridge_);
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
    later_.close();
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

 private:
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
  LaterLaunches& later_;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  const MirtalWindowModule* module_ = nullptr;  // null: headless
  MirtalWindow* window_ = nullptr;              // main thread only
  bool ended_ = false;                          // main thread only
  std::mutex mu_;
  bool closed_ = false;  // no more work for the main loop
};

}  // namespace

Status runShell(const ShellOptions& options, const std::vector<std::string>& args) {
  LaterLaunches later(options);
  LinuxShell shell(options, later);
  return runAsInstance(options, args, later, [&] {
    return shell.run(headlessRequested() ? nullptr : windowModule(windowModulePath(options)));
  });
}

}  // namespace mirtal
