#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "devservice/fake_service.h"
#include "fakes/fake_shell.h"
#include "fakes/temp_home.h"

namespace mirtal::testing {

// An App, or components on a state hub, against the real fake service over HTTPS, in a fresh
// home, with every wait of the system shortened to milliseconds.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devservice::FakeService::start(serviceOptions);
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
  }
  void TearDown() override {
    if (app) app->shutdown();
    app.reset();
    life.cancel();
    tasks.stopAndJoin();
  }

  std::shared_ptr<const API> makeApi() {
    APISettings settings = builtInAPISettings();
    settings.origins = service->origins();
    settings.caFile = service->caFile();
    settings.requestTimeout = requestTimeout;
    return std::make_shared<const API>(settings, DeviceIdentity{"0123456789abcdef0123456789abcdef", "Windows · test"});
  }

  static AppTimings fastTimings() {
    using std::chrono::milliseconds;
    AppTimings t;
    t.loginPollEvery = milliseconds(20);
    t.loginPollFor = milliseconds(2'000);
    t.paymentCheckEvery = milliseconds(20);
    t.inboxFirstAfter = milliseconds(1'000'000);
    t.inboxEvery = milliseconds(1'000'000);
    t.serverLoadPause = milliseconds(30);
    return t;
  }

  // What makeApp builds the App from; a test that needs more of the real parts adds them.
  AppDeps appDeps(AppTimings timings = fastTimings()) {
    return AppDeps{SessionStore(dataDir()), notifier(), makeApi(), timings};
  }

  // Builds the App (not started), with the session record given, if any.
  App& makeApp(std::optional<stored> record = std::nullopt, AppTimings timings = fastTimings()) {
    if (record) SessionStore(dataDir()).save(*record);
    app = std::make_unique<App>(appDeps(timings));
    return *app;
  }

  Notifier notifier() {
    return [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(toastMu);
      toasts.emplace_back(title, body);
    };
  }

  // A state hub on the session record given, if any, publishing to the fake shell; for
  // components tested without App.
  StateHub& makeHub(std::optional<stored> record = std::nullopt) {
    if (record) SessionStore(dataDir()).save(*record);
    hub = std::make_unique<StateHub>(SessionStore(dataDir()), "test");
    hub->load();
    hub->setPublisher([this](const JsonText& snapshot) { shell.emitEvent("state", snapshot); });
    return *hub;
  }

  Spawn spawner() {
    return [this](std::function<void()> fn) { tasks.spawn([fn = std::move(fn)](std::stop_token) { fn(); }); };
  }

  // Builds and starts the App and waits until the start-up session check is over.
  App& startApp(std::optional<stored> record = std::nullopt, AppTimings timings = fastTimings()) {
    makeApp(std::move(record), timings);
    return startMadeApp();
  }
  // The same, for an App built from deps of the test's own.
  App& startApp(AppDeps deps) {
    app = std::make_unique<App>(std::move(deps));
    return startMadeApp();
  }

  App& startMadeApp() {
    app->startup(shell);
    shell.waitForState([](const nlohmann::json& s) { return s["ready"] == true; });
    return *app;
  }

  std::string demoToken() {
    Reply reply = makeApi()->Login(Context(), "demo@example.com", "demo-pass-2026");
    return reply && reply.table ? (*reply.table)["token"].get<std::string>() : "";
  }

  std::vector<std::pair<std::string, std::string>> takeToasts() {
    std::lock_guard lock(toastMu);
    return std::exchange(toasts, {});
  }

  std::size_t requestsTo(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += r.path == path;
    return n;
  }

  // Waits (a few seconds at most) until the service has received a request to path.
  bool waitForRequestTo(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      if (requestsTo(path) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // What SetUp starts the service with; a fixture that needs other options sets them first.
  devservice::FakeServiceOptions serviceOptions;
  // Long enough that a hanging origin is only ever left through cancellation.
  std::chrono::milliseconds requestTimeout{5'000};
  TempHome home;
  FakeShell shell;
  std::unique_ptr<devservice::FakeService> service;
  std::unique_ptr<App> app;
  // What components tested without App run on; they end and are joined at tear-down.
  std::unique_ptr<StateHub> hub;
  Context life;
  TaskGroup tasks;
  std::mutex toastMu;
  std::vector<std::pair<std::string, std::string>> toasts;
};

}  // namespace mirtal::testing
