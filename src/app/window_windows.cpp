#include "app/window_windows.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser.h"
#include "platform/command_line_windows.h"
#include "platform/folders.h"
#include "platform/unique_handle_windows.h"
#include "platform/values.h"
#include "platform/wide_windows.h"
#include "util/utf8.h"

namespace mirtal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEdgeAppPath = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// How long Edge gets to close its windows when asked before its processes are ended.
constexpr DWORD kCloseWaitMs = 5000;

std::optional<fs::path> registeredEdge(ValueStore& store, Hive hive) {
  auto key = store.openKey(hive, kEdgeAppPath, ValueAccess::read);
  if (!key) return std::nullopt;
  auto value = (*key)->readString("");
  if (!value || !*value || (*value)->empty()) return std::nullopt;
  std::string text = **value;
  // The installer may have written it quoted.
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  auto wide = wideFromUtf8(text);
  if (!wide) return std::nullopt;
  const fs::path path(std::move(*wide));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

// The visible top-level windows of a process.
std::vector<HWND> windowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s.pid && IsWindowVisible(window) && !GetWindow(window, GW_OWNER)) s.found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class EdgeAppWindow final : public PageWindow {
 public:
  EdgeAppWindow(fs::path edge, fs::path profile, PageWindowLook look, FreshAddress fresh,
                std::function<void()> onClosed)
      : edge_(std::move(edge)),
        profile_(std::move(profile)),
        look_(look),
        fresh_(std::move(fresh)),
        onClosed_(std::move(onClosed)),
        job_(CreateJobObjectW(nullptr, nullptr)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The page cannot work without this process's bridge: when the client ends, however it
    // ends, its Edge ends with it rather than show a dead page.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_) SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  ~EdgeAppWindow() override {
    close();
    if (process_) WaitForSingleObject(process_.get(), kCloseWaitMs);
    SetEvent(stop_.get());
    if (watcher_.joinable()) watcher_.join();
  }

  Status show() override {
    if (running()) {
      auto windows = windowsOf(pid_);
      if (!windows.empty()) {
        restore(windows);
        SetForegroundWindow(windows.front());
        return {};
      }
    }
    auto address = fresh_();
    if (!address) return fail(address.error());
    auto started = start(*address);
    if (!started) return fail(started.error());
    // An Edge of this profile that still runs (with no window left) takes the new window
    // itself, and the process just started ends at once: the running one stays watched.
    if (!running()) watch(std::move(*started));
    return {};
  }

  void unminimise() override {
    if (running()) restore(windowsOf(pid_));
  }

  void close() override {
    if (!running()) return;
    closing_ = true;
    for (HWND window : windowsOf(pid_)) PostMessageW(window, WM_CLOSE, 0, 0);
  }

 private:
  static void restore(const std::vector<HWND>& windows) {
    for (HWND window : windows)
      if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  }

  bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  struct Started {
    UniqueHandle process;
    DWORD pid;
  };

  Result<Started> start(const std::string& address) {
    std::error_code ec;
    fs::create_directories(profile_, ec);
    std::vector<std::string> args = {"--app=" + address,
                                     "--user-data-dir=" + utf8FromPath(profile_),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-sync",
                                     "--window-size=" + std::to_string(look_.width) + "," + std::to_string(look_.height)};
    if (look_.darkTheme) args.push_back("--force-dark-mode");
    auto line = commandLine(edge_.wstring(), args);
    if (!line) return fail("window: " + line.error().text());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(edge_.c_str(), line->data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &info))
      return fail("window: cannot start " + utf8FromPath(edge_) + ": " + windowsErrorText(GetLastError()));
    // In the job before it runs, so that every process it starts is in the job too.
    if (job_) AssignProcessToJobObject(job_.get(), info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    return Started{UniqueHandle(info.hProcess), info.dwProcessId};
  }

  void watch(Started started) {
    if (watcher_.joinable()) watcher_.join();  // its process has ended
    process_ = std::move(started.process);
    pid_ = started.pid;
    closing_ = false;
    watcher_ = std::jthread([this, process = process_.get()] {
      const HANDLE waits[2] = {process, stop_.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 && !closing_) onClosed_();
    });
  }

  fs::path edge_;
  fs::path profile_;
  PageWindowLook look_;
  FreshAddress fresh_;
  std::function<void()> onClosed_;
  UniqueHandle job_;
  UniqueHandle stop_;
  UniqueHandle process_;  // the Edge that holds the windows; main thread only
  DWORD pid_ = 0;
  std::atomic<bool> closing_ = false;  // the window goes because it was asked to, not by the user
  std::jthread watcher_;
};

class BrowserPageWindow final : public PageWindow {
 public:
  explicit BrowserPageWindow(FreshAddress fresh) : fresh_(std::move(fresh)) {}

  Status show() override {
    auto address = fresh_();
    if (!address) return fail(address.error());
    return openInBrowser(*address);
  }
  void unminimise() override {}
  void close() override {}

 private:
  FreshAddress fresh_;
};

}  // namespace

std::optional<fs::path> findEdge() {
  if (auto store = systemValueStore()) {
    for (Hive hive : {Hive::currentUser, Hive::localMachine})
      if (auto edge = registeredEdge(*store, hive)) return edge;
  }
  for (const auto& root : protectedRoots()) {
    const fs::path edge = root / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(edge, ec)) return edge;
  }
  return std::nullopt;
}

std::unique_ptr<PageWindow> edgeAppWindow(fs::path edge, fs::path profile, PageWindowLook look, FreshAddress fresh,
                                          std::function<void()> onClosed) {
  return std::make_unique<EdgeAppWindow>(std::move(edge), std::move(profile), look, std::move(fresh),
                                         std::move(onClosed));
}

std::unique_ptr<PageWindow> browserPageWindow(FreshAddress fresh) {
  return std::make_unique<BrowserPageWindow>(std::move(fresh));
}

}  // namespace mirtal
