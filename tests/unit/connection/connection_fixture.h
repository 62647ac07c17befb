#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conflicts/sheet.h"
#include "connection/connection.h"
#include "fakes/app_fixture.h"
#include "fakes/fake_values.h"

namespace mirtal::testing {

// What the service's whoami answers for traffic that left through one of its exits.
inline constexpr const char* kExitAnswer = R"({"ip":"198.51.100.7","mirtal":{"exit":"fi-hel-1"}})";

// A core runner that starts no process: a start succeeds unless onStart says otherwise, and
// every call is counted. Stands in for the privileged service's core, and for the client's
// own where a case needs a start that fails or waits.
class ScriptedRunner final : public coreRunner {
 public:
  bool Running() override { return running; }
  Status Start(std::string_view, int) override {
    ++starts;
    Status started = onStart ? onStart() : Status{};
    running = started.has_value();
    return started;
  }
  void Stop() override {
    ++stops;
    if (onStop) onStop();
    running = false;
  }

  std::function<Status()> onStart;  // set before the attempt that uses it
  std::function<void()> onStop;
  std::atomic<int> starts = 0;
  std::atomic<int> stops = 0;
  std::atomic<bool> running = false;
};

// A Connection signed in with the demo account against the real fake service, on a state hub
// that publishes to the fake shell, with scripted runners, conflicts and service choices.
class ConnectionFixture : public AppFixture {
 protected:
  Connection& make(stored record = {}) {
    if (record.Token.empty()) record.Token = demoToken();
    makeHub(record);
    api = makeApi();
    servers = std::make_unique<ServerList>(*hub, api, ServerLoadTimings{1, std::chrono::milliseconds(0)}, life);
    proxy = std::make_unique<SystemProxy>(values, home.root() / "proxy-backup.json");
    connection = std::make_unique<Connection>(
        *hub, api, *servers, sheet,
        CoreRunners{.own = own,
                    .ownHasFolder = false,
                    .service = serviceRunner,
                    .elevated = [this] { return elevated.load(); },
                    .ensureService =
                        [this](bool allowPrompt) {
                          if (!allowPrompt) return serviceReady.load();
                          ++prompts;
                          return promptAccepted.load();
                        },
                    .serviceRepairable = [this] { return repairable.load(); }},
        proxy.get(),
        ConnectionLinks{.scan =
                            [this] {
                              std::lock_guard lock(foundMu);
                              return found;
                            },
                        .showWindow = [this] { ++windowShown; },
                        .now = [] { return std::chrono::sys_days{std::chrono::January / 31 / 2025} + std::chrono::hours(9) +
                                           std::chrono::minutes(5); }},
        timings);
    return *connection;
  }

  // While the core runs, the service sees the traffic come from one of its exits; before and
  // after, straight from this computer.
  void exitThroughTheCore(ScriptedRunner& runner, std::function<Status()> then = {}) {
    runner.onStart = [this, then] {
      service->clearScripts();
      service->script(std::nullopt, "GET", "/app/v1/whoami", devservice::repeated(devservice::answer(200, kExitAnswer), 1000));
      return then ? then() : Status{};
    };
    runner.onStop = [this] { service->clearScripts(); };
  }

  void setFound(std::vector<Conflict> conflicts) {
    std::lock_guard lock(foundMu);
    found = std::move(conflicts);
  }

  State state() { return hub->snapshot(); }

  ConnectTimings timings{.directProbe = std::chrono::milliseconds(2'000),
                         .nodeProbes = std::chrono::milliseconds(300),
                         .verifyTunnel = std::chrono::milliseconds(600),
                         .probe = {.retryInterval = std::chrono::milliseconds(50),
                                   .requestTimeout = std::chrono::milliseconds(1'000)}};
  ScriptedRunner own;
  ScriptedRunner serviceRunner;
  std::atomic<bool> elevated = false;
  std::atomic<bool> serviceReady = true;
  std::atomic<bool> repairable = true;
  std::atomic<bool> promptAccepted = false;
  std::atomic<int> prompts = 0;
  std::atomic<int> windowShown = 0;
  std::mutex foundMu;
  std::vector<Conflict> found;
  FakeValueStore values;
  ConflictSheet sheet;
  std::shared_ptr<const API> api;
  std::unique_ptr<ServerList> servers;
  std::unique_ptr<SystemProxy> proxy;
  std::unique_ptr<Connection> connection;
};

}  // namespace mirtal::testing
