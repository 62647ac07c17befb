#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

#include "platform/services.h"
#include "platform/command_line_windows.h"
#include "platform/win32_windows.h"

namespace mirtal {

namespace {

// Restarts after a crash: 3 s, 10 s, then 30 s for every later one; the count of failures
// starts again after a day without one.
constexpr DWORD kFailureResetSeconds = 86'400;
constexpr DWORD kRestartDelaysMs[] = {3'000, 10'000, 30'000};

// A service manager error as the caller sees it: a busy database has a code of its own,
// since the caller may try again.
Error managerError(const std::string& what, DWORD code) {
  if (code == ERROR_SERVICE_DATABASE_LOCKED) return Error("service_database_locked");
  return windowsError(what, code);
}
Error lastManagerError(const std::string& what) { return managerError(what, ::GetLastError()); }

std::wstring serviceCommandLine(const ServiceRegistration& registration) {
  return commandLine(registration.executable.wstring(), {"--service"}).value();
}

bool sameText(std::wstring_view a, std::wstring_view b) {
  return std::ranges::equal(a, b, [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

ServiceState stateOf(DWORD current) {
  switch (current) {
    case SERVICE_STOPPED:
      return ServiceState::stopped;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::startPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::stopPending;
    default:  // running, or paused with its process alive
      return ServiceState::running;
  }
}

// Description and recovery actions: what they say matters to people and to crashes, not to
// whether the service runs, so failing to set them fails nothing.
void describe(SC_HANDLE service, const ServiceRegistration& registration) {
  std::wstring description = wideFromUtf8(registration.description).value_or(std::wstring());
  SERVICE_DESCRIPTIONW text{description.data()};
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text);

  std::vector<SC_ACTION> actions;
  for (DWORD delay : kRestartDelaysMs) actions.push_back({SC_ACTION_RESTART, delay});
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  // The actions follow crashes only, never a stop the service reported itself: so a refusal to
  // run (exit code 2, an unprotected folder) or a missing endpoint (1) is not retried.
  SERVICE_FAILURE_ACTIONS_FLAG crashesOnly{FALSE};
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &crashesOnly);
}

// The registered command line and start type, brought into line; everything else is left.
Status alignConfiguration(SC_HANDLE service, const ServiceRegistration& registration) {
  DWORD size = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, size, &size)) return fail(lastManagerError("service_install"));
  std::wstring expected = serviceCommandLine(registration);
  if (config->dwStartType == SERVICE_AUTO_START && config->lpBinaryPathName &&
      sameText(config->lpBinaryPathName, expected))
    return {};
  if (!::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, expected.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return fail(lastManagerError("service_install"));
  return {};
}

class WindowsServices : public ServiceManager {
 public:
  explicit WindowsServices(ServiceHandle manager) : manager_(std::move(manager)) {}

  Result<ServiceState> query(const std::string& name) override {
    auto wideName = wideFromUtf8(name);
    if (!wideName) return fail("service_query: " + wideName.error().text());
    ServiceHandle service(::OpenServiceW(manager_.get(), wideName->c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
      DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceState::missing;
      return fail(managerError("service_query", err));
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &size))
      return fail(lastManagerError("service_query"));
    return stateOf(status.dwCurrentState);
  }

  Status requestStop(const std::string& name) override {
    auto wideName = wideFromUtf8(name);
    if (!wideName) return fail("service_stop: " + wideName.error().text());
    ServiceHandle service(::OpenServiceW(manager_.get(), wideName->c_str(), SERVICE_STOP));
    if (!service) return fail(lastManagerError("service_stop"));
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) && ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
      return fail(lastManagerError("service_stop"));
    return {};
  }

  Status install(const ServiceRegistration& registration) override {
    auto wideName = wideFromUtf8(registration.name);
    auto displayName = wideFromUtf8(registration.displayName);
    if (!wideName || !displayName) return fail("service_install: the service's names are not UTF-8 text");
    const std::wstring& name = *wideName;
    // Recovery actions that restart the service may be set only through a handle that may
    // start it.
    constexpr DWORD kAccess = SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START;
    ServiceHandle service(::OpenServiceW(manager_.get(), name.c_str(), kAccess));
    if (service) {
      if (auto aligned = alignConfiguration(service.get(), registration); !aligned) return aligned;
    } else if (DWORD err = ::GetLastError(); err != ERROR_SERVICE_DOES_NOT_EXIST) {
      return fail(managerError("service_install", err));
    } else {
      // No account given: LocalSystem.
      service.reset(::CreateServiceW(manager_.get(), name.c_str(), displayName->c_str(), kAccess,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                     serviceCommandLine(registration).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
      if (!service) return fail(lastManagerError("service_install"));
    }
    describe(service.get(), registration);
    return {};
  }

  Status start(const std::string& name) override {
    auto wideName = wideFromUtf8(name);
    if (!wideName) return fail("service_start: " + wideName.error().text());
    ServiceHandle service(::OpenServiceW(manager_.get(), wideName->c_str(), SERVICE_START));
    if (!service) return fail(lastManagerError("service_start"));
    if (!::StartServiceW(service.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return fail(lastManagerError("service_start"));
    return {};
  }

  Status remove(const std::string& name) override {
    auto wideName = wideFromUtf8(name);
    if (!wideName) return fail("service_remove: " + wideName.error().text());
    ServiceHandle service(::OpenServiceW(manager_.get(), wideName->c_str(), DELETE));
    if (!service) {
      DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) return {};
      return fail(managerError("service_remove", err));
    }
    if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      return fail(lastManagerError("service_remove"));
    return {};
  }

 private:
  ServiceHandle manager_;
};

bool isPlainServiceName(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::wstring systemFolder() {
  wchar_t folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  return length && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

}  // namespace

void startServiceLater(const std::string& name, std::chrono::seconds delay) {
  // The name goes into a command line: only names that need no quoting.
  if (!isPlainServiceName(name)) return;
  std::wstring system = systemFolder();
  if (system.empty()) return;
  // A hidden command interpreter of its own, which outlives the service: ping's echoes, one a
  // second, make the pause (the first is sent at once), then sc asks the manager to start it.
  std::wstring command = L"\"" + system + L"\\cmd.exe\" /d /c ping -n " + std::to_wstring(delay.count() + 1) +
                         L" 127.0.0.1 >nul & \"" + system + L"\\sc.exe\" start " + std::wstring(name.begin(), name.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, system.c_str(),
                       &startup, &process)) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
}

Result<std::unique_ptr<ServiceManager>> openServiceManager(ServiceAccess access) {
  return openServiceManagerAt(access, {});
}

Result<std::unique_ptr<ServiceManager>> openServiceManagerAt(ServiceAccess access, const ServiceManagerPlace&) {
  // Asking only what the access needs: a query works for every user, and a control request
  // without the administrator's rights fails here, before anything was changed.
  DWORD rights = access == ServiceAccess::query ? SC_MANAGER_CONNECT : SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE;
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, rights));
  if (!manager) return fail(lastManagerError("service_manager"));
  return std::make_unique<WindowsServices>(std::move(manager));
}

}  // namespace mirtal
