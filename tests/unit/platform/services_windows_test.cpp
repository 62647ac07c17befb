#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/wine_windows.h"
#include "platform/services.h"
#include "platform/win32_windows.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// Reads what the manager keeps about a service, past the interface under test.
class Registered {
 public:
  explicit Registered(const std::string& name)
      : manager_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
        service_(::OpenServiceW(manager_.get(), wideFromUtf8(name).value().c_str(), SERVICE_ALL_ACCESS)) {}

  SC_HANDLE get() const { return service_.get(); }

  std::vector<unsigned char> config() const {
    return read([](SC_HANDLE s, BYTE* buffer, DWORD size, DWORD* needed) {
      return ::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size, needed);
    });
  }
  std::vector<unsigned char> config2(DWORD level) const {
    return read([&](SC_HANDLE s, BYTE* buffer, DWORD size, DWORD* needed) {
      return ::QueryServiceConfig2W(s, level, buffer, size, needed);
    });
  }
  SERVICE_STATUS_PROCESS status() const {
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    ::QueryServiceStatusEx(get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size);
    return status;
  }

 private:
  template <class Query>
  std::vector<unsigned char> read(Query query) const {
    DWORD size = 0;
    query(get(), nullptr, 0, &size);
    std::vector<unsigned char> buffer(std::max<DWORD>(size, 1));
    if (!query(get(), buffer.data(), size, &size)) buffer.clear();
    return buffer;
  }

  ServiceHandle manager_;
  ServiceHandle service_;
};

// A fake service of its own, registered under a name of its own from a folder with a space in
// its name; stopped and removed at the end.
class WindowsServices : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter = 0;
    std::string unique = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    name_ = "MirtalTest-" + unique;
    folder_ = std::filesystem::temp_directory_path() / ("mirtal service " + unique);
    // Wine hands out small process ids again: a run that ended early may have left both.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    executable_ = folder_ / "fake service.exe";
    std::filesystem::copy_file(MIRTAL_FAKE_SERVICE, executable_);
    manager_ = openServiceManager(ServiceAccess::control).value();
    ASSERT_TRUE(manager_->remove(name_));
  }
  void TearDown() override {
    if (manager_ && manager_->query(name_) != ServiceState::missing) {
      EXPECT_TRUE(manager_->requestStop(name_));
      EXPECT_TRUE(becomes(ServiceState::stopped));
      EXPECT_TRUE(manager_->remove(name_));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The manager locks its database while any service starts, so the tests' services, started
  // side by side, meet that as the product does: a busy manager is asked again. (In a fresh
  // Wine prefix a service of Wine's own holds it for half a minute or more.)
  static void untilNotBusy(const std::function<Status()>& call) {
    Status result;
    testing::eventually(
        [&] {
          result = call();
          return result || result.error().text() != "service_database_locked";
        },
        120s);
    ASSERT_TRUE(result) << result.error().text();
  }
  void install() {
    untilNotBusy([&] { return manager_->install(registration()); });
  }
  void start() {
    untilNotBusy([&] { return manager_->start(name_); });
  }
  ServiceRegistration registration() const {
    // Display names are unique too.
    return {name_, "Миртал VPN " + name_, "Включает VPN Миртал для всех программ.", executable_};
  }
  void givePart(const std::string& part) { std::ofstream(folder_ / "part.txt") << part; }
  int runs() const {
    std::ifstream file(folder_ / "runs.txt");
    int count = 0;
    for (std::string line; std::getline(file, line);) ++count;
    return count;
  }
  bool becomes(ServiceState state) {
    return testing::eventually([&] { return manager_->query(name_) == state; }, 30s);
  }

  std::string name_;
  std::filesystem::path folder_, executable_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(WindowsServices, RegistersTheServiceAsAsked) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(manager_->query(name_), ServiceState::stopped);

  Registered registered(name_);
  auto configBytes = registered.config();
  ASSERT_FALSE(configBytes.empty());
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(configBytes.data());
  EXPECT_EQ(utf8FromWide(config->lpBinaryPathName).value(), "\"" + executable_.string() + "\" --service");
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(utf8FromWide(config->lpServiceStartName).value(), "LocalSystem");
  EXPECT_EQ(utf8FromWide(config->lpDisplayName).value(), "Миртал VPN " + name_);

  auto descriptionBytes = registered.config2(SERVICE_CONFIG_DESCRIPTION);
  ASSERT_FALSE(descriptionBytes.empty());
  EXPECT_EQ(utf8FromWide(reinterpret_cast<SERVICE_DESCRIPTIONW*>(descriptionBytes.data())->lpDescription).value(),
            "Включает VPN Миртал для всех программ.");

  auto failureBytes = registered.config2(SERVICE_CONFIG_FAILURE_ACTIONS);
  if (failureBytes.empty() && testing::underWine())
    GTEST_SKIP() << "Wine keeps no recovery actions (QueryServiceConfig2W has no SERVICE_CONFIG_FAILURE_ACTIONS) "
                    "and never runs them: they are set as Windows documents, and read back only there";
  ASSERT_FALSE(failureBytes.empty());
  auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failureBytes.data());
  EXPECT_EQ(failure->dwResetPeriod, 86'400u);
  ASSERT_EQ(failure->cActions, 3u);
  DWORD delays[] = {3'000, 10'000, 30'000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(failure->lpsaActions[i].Delay, delays[i]);
  }
  // Crashes only: a stop the service reports itself, with its own exit code, is final.
  auto flagBytes = registered.config2(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
  ASSERT_FALSE(flagBytes.empty());
  EXPECT_FALSE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flagBytes.data())->fFailureActionsOnNonCrashFailures);
}

TEST_F(WindowsServices, BringsAnExistingRegistrationIntoLine) {
  ASSERT_NO_FATAL_FAILURE(install());
  // Unquoted, and started by hand only.
  ASSERT_TRUE(::ChangeServiceConfigW(Registered(name_).get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                     executable_.wstring().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr));
  ASSERT_NO_FATAL_FAILURE(install());
  auto configBytes = Registered(name_).config();
  ASSERT_FALSE(configBytes.empty());
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(configBytes.data());
  EXPECT_EQ(utf8FromWide(config->lpBinaryPathName).value(), "\"" + executable_.string() + "\" --service");
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
}

TEST_F(WindowsServices, StartsStopsAndRemoves) {
  EXPECT_EQ(manager_->query(name_), ServiceState::missing);
  EXPECT_TRUE(manager_->start(name_).error().text().starts_with("service_start: ")) << manager_->start(name_).error().text();
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(becomes(ServiceState::running));
  ASSERT_NO_FATAL_FAILURE(start());  // already running: nothing to do

  ASSERT_TRUE(manager_->requestStop(name_));
  ASSERT_TRUE(becomes(ServiceState::stopped));
  EXPECT_EQ(Registered(name_).status().dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(manager_->requestStop(name_));  // already stopped

  ASSERT_TRUE(manager_->remove(name_));
  EXPECT_TRUE(becomes(ServiceState::missing));
  EXPECT_TRUE(manager_->remove(name_));
}

TEST_F(WindowsServices, AServiceThatRefusesToRunStopsWithItsOwnCode) {
  givePart("exit 2");
  ASSERT_NO_FATAL_FAILURE(install());
  (void)manager_->start(name_);  // may fail with the code, or not: it stops at once
  ASSERT_TRUE(becomes(ServiceState::stopped));
  auto status = Registered(name_).status();
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 2u);
}

TEST_F(WindowsServices, ARestartRequestStartsTheServiceAgainAfterItStopped) {
  givePart("restart " + name_);
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(start());
  // The first run stops by itself, and the manager starts a second one.
  ASSERT_TRUE(testing::eventually([&] { return runs() >= 2; }, 60s)) << runs();
  EXPECT_TRUE(becomes(ServiceState::running));
}

}  // namespace
}  // namespace mirtal
