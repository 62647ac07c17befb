// Many hands on one connection at once, everything real but the health loop's clock: the page's
// connects, disconnects and server choices, sign-outs and sign-ins, a core killed under the
// client, exit probes that fail or see the computer's own address, a conflicting program that
// comes and goes, and a health loop whose clock runs a thousand times fast. The page may only
// ever be shown a lifecycle that can happen, and the end leaves nothing behind: no attempt
// hanging, no core, the user's own proxy settings back, and a quit that returns.
//
// The seed is printed with every failure; MIRTAL_STRESS_SEED=<seed> replays the run's choices
// (the interleaving of the threads is the machine's).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/app_fixture.h"
#include "fakes/eventually.h"
#include "fakes/process_scan.h"
#include "fakes/v2ray_node.h"
#include "platform/pidfd_linux.h"
#include "platform/values.h"
#include "sysproxy/sysproxy.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each pause of the health loop passes its ten seconds in a few real milliseconds, and now and
// then the computer seems to have slept for five minutes.
class RacingClock final : public HealthClock {
 public:
  explicit RacingClock(std::uint64_t seed) : random_(seed) {}

  std::chrono::system_clock::time_point now() override { return start_ + std::chrono::milliseconds(passed_.load()); }

  // Only the health loop pauses, so the random engine is its alone.
  bool sleep(std::chrono::milliseconds time, const Context& life) override {
    if (std::uniform_int_distribution(0, 19)(random_) == 0) time += 5min;
    passed_ += time.count();
    return life.sleepFor(8ms);
  }

 private:
  const std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::atomic<std::int64_t> passed_{0};
  std::mt19937_64 random_;
};

// The phases the page may see one after another; a phase repeated is no change.
bool canFollow(const std::string& from, const std::string& to) {
  static const std::set<std::pair<std::string, std::string>> steps = {
      {"idle", "connecting"},      {"error", "connecting"},  {"connected", "connecting"},
      {"connecting", "connected"}, {"connecting", "error"},  {"connecting", "idle"},
      {"connected", "idle"},       {"connected", "error"},   {"error", "idle"},
  };
  return from == to || steps.contains({from, to});
}

std::string phaseOf(const json& snapshot) { return snapshot.value("phase", ""); }

// What one snapshot must hold together, whatever came before it; empty when it does.
std::string incoherence(const json& s) {
  const std::string phase = phaseOf(s);
  const json exit = s.value("exit", json());
  const bool hasExit = !exit.is_null() || !s.value("exit_check", "").empty();
  const bool hasServer = s.contains("connected_server_id");
  const std::string via = s.value("via", "");
  if (phase == "connected") {
    if (via.empty() || !exit.is_object() || s.value("exit_check", "").empty() || !hasServer)
      return "connected without its mode, exit or server";
  } else if (phase == "connecting") {
    if (via != s.value("mode", "") || hasExit || hasServer) return "connecting with a stale outcome";
  } else if (phase == "idle" || phase == "error") {
    // "error" may show no code: a sign-in clears the code and leaves the phase.
    if (!via.empty() || hasExit || hasServer) return phase + " with the connection's outcome";
  } else {
    return "unknown phase";
  }
  return "";
}

// The parts of a snapshot that tell its place in the lifecycle.
std::string brief(const json& s) {
  return phaseOf(s) + " error=" + s.value("error", "") + " mode=" + s.value("mode", "") + " via=" +
         s.value("via", "") + " exit_check=" + s.value("exit_check", "") +
         " server=" + s.value("connected_server_id", "") + " logged_in=" + s.value("logged_in", json()).dump();
}

// A stop the test asked for, by the counts of snapshots the page had when it was called and
// when it returned.
struct StopCall {
  std::string name;
  std::size_t calledAt = 0;
  std::size_t returnedAt = 0;
};

// Everything wrong with what the page was shown, one line each.
std::vector<std::string> lifecycleFaults(const std::vector<json>& states, const std::vector<StopCall>& stops) {
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (auto wrong = incoherence(states[i]); !wrong.empty())
      faults.push_back("#" + std::to_string(i) + ": " + wrong + ": " + brief(states[i]));
    if (i > 0 && !canFollow(phaseOf(states[i - 1]), phaseOf(states[i])))
      faults.push_back("#" + std::to_string(i) + ": " + phaseOf(states[i - 1]) + " -> " + phaseOf(states[i]));
  }
  // A connection after a stop returned was made by an attempt that began after the stop was
  // called, and the page saw that attempt's "connecting" first. The one snapshot being sent as
  // the stop returned may still be older than the stop.
  for (const StopCall& stop : stops) {
    std::size_t seenConnecting = states.size();
    for (std::size_t i = stop.calledAt; i < states.size(); ++i) {
      if (phaseOf(states[i]) == "connecting") seenConnecting = std::min(seenConnecting, i);
      if (i > stop.returnedAt && phaseOf(states[i]) == "connected") {
        if (seenConnecting > i)
          faults.push_back("#" + std::to_string(i) + ": connected after " + stop.name + " returned at #" +
                           std::to_string(stop.returnedAt) + " with no connect begun since");
        break;
      }
    }
  }
  return faults;
}

struct ProxySettings {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

const ProxySettings kUsersOwn{1u, "corp.example:3128"};

ProxySettings proxySettingsIn(ValueStore& values) {
  auto key = values.openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::read);
  if (!key) return {};
  return {(*key)->readNumber("ProxyEnable").value_or(std::nullopt),
          (*key)->readString("ProxyServer").value_or(std::nullopt)};
}

std::uint64_t stressSeed() {
  if (const char* given = std::getenv("MIRTAL_STRESS_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

class ConnectionStress : public testing::AppFixture {
 protected:
  enum class Act {
    connect,
    connectProxy,
    disconnect,
    selectServer,
    logout,
    login,
    killCore,
    reportCoreExit,
    failProbes,
    directProbes,
    conflictAppears,
  };

  ConnectionStress() {
    node = testing::V2rayNode::start(home.root() / "node");
    if (node) serviceOptions.backend.node = devservice::Node{"127.0.0.1", node->port(), testing::V2rayNode::kUuid};
  }

  App& startStressedApp() {
    auto store = fileValueStore({home.root() / "hkcu", home.root() / "hklm"});
    auto key = store->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
    EXPECT_TRUE(key && (*key)->writeNumber("ProxyEnable", *kUsersOwn.enable) &&
                (*key)->writeString("ProxyServer", *kUsersOwn.server));
    values = std::move(store);

    SessionStore(dataDir()).save(stored{.Token = demoToken()});
    AppDeps deps = appDeps();
    deps.values = values;
    deps.core = Core::Options{.dir = coreDir, .timings = {.pollPause = 20ms}};
    deps.scanConflicts = [this] { return scan(); };
    // Without the service TUN attempts fail at once; proxy mode carries the connections.
    deps.elevated = [] { return false; };
    deps.connectTimings = ConnectTimings{.directProbe = 1s,
                                         .nodeProbes = 1s,
                                         .verifyTunnel = 3s,
                                         .probe = {.retryInterval = 25ms, .requestTimeout = 2s}};
    deps.clock = &clock;
    deps.healthTimings = HealthTimings{.probeLimit = 300ms, .probeLimitAfterWake = 600ms};
    return startApp(std::move(deps));
  }

  // A conflicting VPN program shows up in the next few scans.
  std::vector<Conflict> scan() {
    int left = vpnScansLeft.load();
    while (left > 0 && !vpnScansLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return {Conflict{"ExampleVPN", "vpn"}};
    return {};
  }

  // Kills every core of the client with SIGKILL, as a crash or another program would.
  void killCores() {
    for (int pid : testing::processesNaming(coreDir.string())) {
      int pidfd = pidfdOpen(pid);
      if (pidfd < 0) continue;
      // The id may have passed to another process between the scan and the opening.
      auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline && cmdline->find(coreDir.string()) != std::string::npos) pidfdSendSignal(pidfd, SIGKILL);
      ::close(pidfd);
    }
  }

  std::vector<int> runningCores() {
    std::vector<int> pids = testing::processesNaming(coreDir.string());
    std::erase_if(pids, [](int pid) { return !testing::processRuns(pid); });
    return pids;
  }

  // Runs a stop and notes where it fell among the snapshots the page received.
  void noteStop(const std::string& name, const std::function<void()>& stop) {
    StopCall call{name, shell.stateCount()};
    stop();
    call.returnedAt = shell.stateCount();
    std::lock_guard lock(stopsMu);
    stops.push_back(call);
  }

  void act(Act what, std::mt19937_64& random) {
    auto upTo = [&](int n) { return std::uniform_int_distribution(1, n)(random); };
    switch (what) {
      case Act::connect:
        (void)app->Connect();
        break;
      case Act::connectProxy:
        (void)app->ConnectProxy();
        break;
      case Act::disconnect:
        noteStop("Disconnect", [&] { app->Disconnect(); });
        break;
      case Act::selectServer: {
        // The last one is no server of the service's: it serves another, and the attempt fails.
        static const char* const ids[] = {"nl-ams", "de-fra", "nowhere"};
        app->SelectServer(ids[upTo(3) - 1]);
        break;
      }
      case Act::logout:
        noteStop("Logout", [&] { app->Logout(); });
        break;
      case Act::login:
        (void)app->LoginPassword("demo@example.com", "demo-pass-2026");
        break;
      case Act::killCore:
        killCores();
        break;
      case Act::reportCoreExit:
        app->handleCoreExit(Error("core_failed"));
        break;
      case Act::failProbes:
        service->script(std::nullopt, "GET", "/app/v1/whoami",
                        devservice::repeated(devservice::answer(503, R"({"error":"unavailable"})"), upTo(15)));
        break;
      case Act::directProbes:
        service->script(std::nullopt, "GET", "/app/v1/whoami",
                        devservice::repeated(devservice::answer(200, R"({"ip":"127.0.0.1"})"), upTo(15)));
        break;
      case Act::conflictAppears:
        vpnScansLeft = upTo(3);
        break;
    }
  }

  // One pair of hands: random acts with random pauses until the time is up.
  void actor(std::uint64_t seed, std::chrono::steady_clock::time_point until) {
    std::mt19937_64 random(seed);
    // Weights in the order of Act. Stops are rare enough that attempts often get through and
    // the connected phase, where the kills, the probes and the recoveries matter, is reached.
    std::discrete_distribution<int> pick({2, 24, 2, 2, 1, 5, 2, 2, 3, 2, 2});
    while (std::chrono::steady_clock::now() < until) {
      act(static_cast<Act>(pick(random)), random);
      ++acts;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 150)(random)));
    }
  }

  // Whether the program's state and the world agree, read twice to be sure nothing moved in
  // between; empty when they do.
  std::string disagreement() {
    State before = app->GetState();
    std::vector<int> cores = runningCores();
    ProxySettings proxy = proxySettingsIn(*values);
    State after = app->GetState();
    if (before.Phase != after.Phase || before.Exit != after.Exit) return "still moving";
    if (after.Phase == "connecting") return "still connecting";
    if (after.Phase == "connected") {
      if (cores.size() != 1) return "connected with " + std::to_string(cores.size()) + " cores";
      if (after.Via == "proxy" && (proxy.server == kUsersOwn.server || proxy.enable != 1u))
        return "connected in proxy mode without the proxy set";
      return "";
    }
    if (!cores.empty()) return after.Phase + " with a core running";
    if (proxy != kUsersOwn) return after.Phase + " without the user's proxy settings back";
    return "";
  }

  std::optional<testing::V2rayNode> node;
  const std::filesystem::path coreDir = home.root() / "core";
  std::shared_ptr<ValueStore> values;
  std::uint64_t seed = stressSeed();
  RacingClock clock{seed};
  std::atomic<int> vpnScansLeft{0};
  std::atomic<int> acts{0};
  std::mutex stopsMu;
  std::vector<StopCall> stops;
};

TEST_F(ConnectionStress, ManyHandsAtOnceShowOnlyPossibleLifecyclesAndLeaveNothingBehind) {
  std::cout << "connection stress: MIRTAL_STRESS_SEED=" << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("MIRTAL_STRESS_SEED=" + std::to_string(seed));
  ASSERT_TRUE(node) << "the v2ray node did not start";
  startStressedApp();

  // A few seconds of work whatever the machine's speed; a slow machine does fewer acts.
  const auto until = std::chrono::steady_clock::now() + 6s;
  std::vector<std::jthread> hands;
  for (std::uint64_t i = 1; i <= 4; ++i) hands.emplace_back([this, i, until] { actor(seed + i, until); });
  hands.clear();
  service->clearScripts();
  vpnScansLeft = 0;

  std::string lastDisagreement;
  EXPECT_TRUE(testing::eventually([&] { return (lastDisagreement = disagreement()).empty(); }, 60s))
      << "after the hands stopped: " << lastDisagreement;

  // The end comes while connected, so that quitting has a core and a proxy to put away.
  EXPECT_TRUE(testing::eventually(
      [&] {
        State now = app->GetState();
        if (!now.LoggedIn) {
          (void)app->LoginPassword("demo@example.com", "demo-pass-2026");
        } else if (now.ServerID != "nl-ams") {
          if (now.Phase != "connecting") app->SelectServer("nl-ams");
        } else if (now.Phase == "idle" || now.Phase == "error") {
          (void)app->ConnectProxy();
        }
        return app->GetState().Phase == "connected" && disagreement().empty();
      },
      60s))
      << "no connection at the end: " << disagreement();

  std::promise<void> quit;
  std::future<void> quitDone = quit.get_future();
  std::jthread quitter([&] {
    app->shutdown();
    quit.set_value();
  });
  if (quitDone.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "shutdown did not return (MIRTAL_STRESS_SEED=%llu)\n", static_cast<unsigned long long>(seed));
    std::abort();
  }
  EXPECT_EQ(app->GetState().Phase, "idle");
  EXPECT_EQ(runningCores(), std::vector<int>{}) << "a core outlived the quit";
  EXPECT_EQ(proxySettingsIn(*values), kUsersOwn) << "the user's proxy settings were not put back";
  EXPECT_FALSE(std::filesystem::exists(proxyBackupPath()));

  std::vector<json> states = shell.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(phaseOf(states.back()), "idle") << "the page was left showing " << brief(states.back());
  std::vector<std::string> faults = lifecycleFaults(states, stops);
  std::ostringstream listed;
  for (const auto& fault : faults) listed << "\n  " << fault;
  EXPECT_TRUE(faults.empty()) << faults.size() << " impossible steps among " << states.size() << " snapshots:"
                              << listed.str();

  // What the run went through, for whoever reads the log.
  std::map<std::string, int> outcomes;
  for (std::size_t i = 1; i < states.size(); ++i)
    if (phaseOf(states[i]) != phaseOf(states[i - 1]))
      ++outcomes[phaseOf(states[i]) == "error" ? "error " + states[i].value("error", "") : phaseOf(states[i])];
  std::cout << acts << " acts, " << states.size() << " snapshots, " << stops.size() << " stops;";
  for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " x" << count << ";";
  std::cout << std::endl;
}

}  // namespace
}  // namespace mirtal
