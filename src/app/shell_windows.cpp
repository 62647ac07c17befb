#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "app/bridge.h"
#include "app/shell.h"
#include "app/shell_instance.h"
#include "app/window_windows.h"
#include "platform/browser.h"
#include "platform/folders.h"
#include "platform/win32_windows.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

// Thread messages of the main loop.
constexpr UINT kRunQueued = WM_APP + 1;
constexpr UINT kEnd = WM_APP + 2;
constexpr wchar_t kShellClass[] = L"MirtalVPNShell";

// The main thread of the running shell, for the console's control handler, which the system
// calls on a thread of its own.
std::atomic<DWORD> consoleTarget = 0;
// Set once the shell has ended, for a control handler that must not return before.
std::atomic<HANDLE> consoleEnded = nullptr;

// Whether this process can show windows to a person: a service's session cannot.
bool interactiveDesktop() {
  USEROBJECTFLAGS flags{};
  HWINSTA station = GetProcessWindowStation();
  return station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
         (flags.dwFlags & WSF_VISIBLE);
}

fs::path edgeProfile() {
  const fs::path cache = userCacheDir().value_or(tempDir());
  return cache / "MirtalVPN" / "window";
}

// Runs the application on a Win32 message loop on the main thread, which owns the window
// (app/window_windows.h): a browser's window on the loopback bridge, or none (headless, or
// when no browser can be started), the page then opened in a browser from the printed address.
class WindowsShell final : public ShellContext {
 public:
  WindowsShell(const ShellOptions& options, LaterLaunches& later) : options_(options), later_(later) {}

  Status run(bool headless) {
    // The thread's message queue exists before any other thread posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    mainThread_ = GetCurrentThreadId();

    BridgeOptions bridgeOptions;
    bridgeOptions.assets = options_.assets;
    bridgeOptions.methods = options_.methods;
    auto bridge = Bridge::start(std::move(bridgeOptions));
    if (!bridge) return fail(bridge.error());
    bridge_ = std::move(*bridge);

    if (!headless) openWindow();
    if (!window_) {
      if (auto announced = announceAddress(bridge_->launchAddress()); !announced) return fail(announced.error());
      later_.announceFrom(*bridge_);
    }
    const HWND endpoint = sessionEndpoint();
    UniqueEvent ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    consoleEnded = ended.get();
    consoleTarget = mainThread_;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    if (options_.onStartup) options_.onStartup(*this);

    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.hwnd) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } else if (msg.message == kRunQueued) {
        runQueued();
      } else if (msg.message == kEnd) {
        PostQuitMessage(0);
      }
    }

    finish();
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    consoleTarget = 0;
    SetEvent(ended.get());
    consoleEnded = nullptr;
    if (endpoint) DestroyWindow(endpoint);
    return {};
  }

  void emitEvent(const std::string& name, const JsonText& payload) override { bridge_->emit(name, payload); }

  void showWindow() override {
    onMainLoop([this] {
      if (!window_) return;
      if (auto shown = window_->show(); !shown)
        std::fprintf(stderr, "mirtalvpn: the window cannot open: %s\n", shown.error().text().c_str());
    });
  }

  void hideWindow() override {
    onMainLoop([this] {
      if (window_) window_->close();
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
  struct EventCloser {
    void operator()(HANDLE handle) const {
      if (handle) CloseHandle(handle);
    }
  };
  using UniqueEvent = std::unique_ptr<void, EventCloser>;

  // Edge in app mode, else the default browser; none when neither opens, said on standard
  // error: the client then runs headless.
  void openWindow() {
    if (!interactiveDesktop()) {
      std::fputs("mirtalvpn: no display, running without a window\n", stderr);
      return;
    }
    FreshAddress fresh = [this] { return bridge_->renewLaunchAddress(); };
    const PageWindowLook look{options_.width, options_.height, options_.darkTheme};
    if (auto edge = findEdge())
      window_ = edgeAppWindow(*edge, edgeProfile(), look, fresh, [this] { onMainLoop([this] { requestClose(); }); });
    else
      window_ = browserPageWindow(fresh);
    if (auto shown = window_->show(); !shown) {
      std::fprintf(stderr, "mirtalvpn: the window cannot open (%s), running without a window\n",
                   shown.error().text().c_str());
      window_.reset();
    }
  }

  // A hidden top-level window, never shown, for what the system tells a program's windows:
  // the end of the user's session, and a polite close (taskkill without /F). None where the
  // system has no desktop for it; the console's control events still reach the shell.
  HWND sessionEndpoint() { return createHiddenWindow(kShellClass, onSessionMessage, this); }

  static LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_CLOSE:  // ends the application without asking, as SIGTERM does on Linux
        PostQuitMessage(0);
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns: stop the connection now.
        if (wParam && self) self->finish();
        return 0;
      default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
  }

  // Ctrl+C, Ctrl+Break, the console closing, and for a console program the end of the
  // session: the application ends without asking. For the last three the system ends the
  // process when the handler returns, so it waits for the shell to finish first.
  static BOOL WINAPI onConsoleControl(DWORD event) {
    const DWORD target = consoleTarget;
    if (!target) return FALSE;
    PostThreadMessageW(target, kEnd, 0, 0);
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
      if (HANDLE ended = consoleEnded) WaitForSingleObject(ended, INFINITE);
    return TRUE;
  }

  // The window is used from the main thread only; other threads queue their work to it.
  void onMainLoop(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queued_.push_back(std::move(task));
    PostThreadMessageW(mainThread_, kRunQueued, 0, 0);
  }

  void runQueued() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(queued_);
    }
    for (auto& task : tasks)
      if (!ended_) task();
  }

  // A close asked for by the user or by quit(): the before-close hook may keep the
  // application running.
  void requestClose() {
    if (options_.onBeforeClose && options_.onBeforeClose()) return;
    PostQuitMessage(0);
  }

  // On the main thread, once.
  void finish() {
    if (ended_) return;
    ended_ = true;
    if (window_) window_->close();
    if (options_.onShutdown) options_.onShutdown();
    later_.close();
    bridge_->stop();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queued_.clear();
    }
    window_.reset();
  }

  const ShellOptions& options_;
  LaterLaunches& later_;
  DWORD mainThread_ = 0;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<PageWindow> window_;  // null: headless; main thread only
  bool ended_ = false;                  // main thread only
  std::mutex mu_;
  bool closed_ = false;  // no more work for the main loop
  std::deque<std::function<void()>> queued_;
};

}  // namespace

Status runShell(const ShellOptions& options, const std::vector<std::string>& args) {
  LaterLaunches later(options);
  WindowsShell shell(options, later);
  return runAsInstance(options, args, later, [&] { return shell.run(headlessRequested()); });
}

}  // namespace mirtal
