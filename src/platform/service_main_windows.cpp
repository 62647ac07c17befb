#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/service_main.h"
#include "platform/win32_windows.h"

namespace mirtal {

namespace {

// How long the manager is told to wait between two reports of a pending state: a stop lets a
// running start of the core (up to 40 s) finish first.
constexpr DWORD kPendingWaitHintMs = 60'000;

// The manager's side of the service: status reports out, stop and shutdown in.
class ManagerControl : public ServiceControl {
 public:
  void attach(SERVICE_STATUS_HANDLE handle) { handle_ = handle; }

  void report(DWORD state, DWORD exitCode = 0) {
    std::lock_guard lock(reportMu_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    // A code of the service's own travels as a service-specific error.
    status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = exitCode;
    ::SetServiceStatus(handle_, &status_);
  }

  // The manager asks the current status again.
  void reportAgain() {
    std::lock_guard lock(reportMu_);
    ::SetServiceStatus(handle_, &status_);
  }

  void requestStop() { wake(stopRequested_); }

  void reportRunning() override { report(SERVICE_RUNNING); }

  ServiceWake waitForRequest() override {
    ServiceWake wake;
    {
      std::unique_lock lock(mu_);
      woken_.wait(lock, [&] { return stopRequested_ || restartRequested_; });
      wake = stopRequested_ ? ServiceWake::stop : ServiceWake::restart;
    }
    // Stopping takes a while: the manager hears so at once.
    report(SERVICE_STOP_PENDING);
    return wake;
  }

  void requestRestart() override { wake(restartRequested_); }

 private:
  void wake(bool& request) {
    std::lock_guard lock(mu_);
    request = true;
    woken_.notify_all();
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex reportMu_;  // guards status_
  SERVICE_STATUS status_{};
  std::mutex mu_;  // guards the requests
  std::condition_variable woken_;
  bool stopRequested_ = false;
  bool restartRequested_ = false;
};

DWORD WINAPI handleControl(DWORD control, DWORD, void*, void* context) {
  auto& manager = *static_cast<ManagerControl*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      manager.requestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      manager.reportAgain();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// What the dispatcher's thread needs from runAsService; the dispatcher gives ServiceMain no
// argument of our own, and runs one service per process.
struct Dispatched {
  std::wstring name;
  const std::function<int(ServiceControl&)>* body;
  int exitCode = 1;
};
Dispatched* dispatched = nullptr;

void WINAPI serviceMain(DWORD, wchar_t**) {
  ManagerControl control;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(dispatched->name.c_str(), handleControl, &control);
  if (!handle) {
    std::fprintf(stderr, "mirtalvpn --service: %s\n", lastWindowsError("RegisterServiceCtrlHandlerExW").text().c_str());
    return;
  }
  control.attach(handle);
  control.report(SERVICE_START_PENDING);
  dispatched->exitCode = (*dispatched->body)(control);
  // The last report: after it the manager may end the process at any moment.
  control.report(SERVICE_STOPPED, static_cast<DWORD>(dispatched->exitCode));
}

}  // namespace

int runAsService(const std::string& name, const std::function<int(ServiceControl&)>& body) {
  auto wideName = wideFromUtf8(name);
  if (!wideName) {
    std::fprintf(stderr, "mirtalvpn: service name: %s\n", wideName.error().text().c_str());
    return 1;
  }
  Dispatched current{std::move(*wideName), &body};
  dispatched = &current;
  SERVICE_TABLE_ENTRYW table[] = {{current.name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped; fails at once when the manager did not start us.
  bool served = ::StartServiceCtrlDispatcherW(table);
  dispatched = nullptr;
  if (!served) {
    std::fprintf(stderr, "mirtalvpn --service: %s\n",
                 lastWindowsError("not started by the service manager").text().c_str());
    return 1;
  }
  return current.exitCode;
}

}  // namespace mirtal
