/*
 * Runs whole connection attempts against the fake service, with scripted runners in place of a
 * core, and checks the published state, the runners' counters, the diagnostics and the saved
 * record. A test builds the connection with make(), scripts the service's answers and the runners'
 * callbacks, then calls connect, stopConnection or quit. connect returns the error code of a
 * failed attempt, but an empty string both for success and for a call that was ignored or aborted,
 * so the tests look at the phase and the number of starts too. The concurrent cases hold a fetch
 * or a stop open while a second call comes in.
 */
#include "connection/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "unit/connection/connection_fixture.h"
#include "fakes/eventually.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using devservice::answer;
using devservice::hang;
using devservice::repeated;
using nlohmann::json;
using testing::ScriptedRunner;

class ConnectionTest : public testing::ConnectionFixture {
 protected:
  // Waits until the page has been told that an attempt runs.
  void waitForConnecting() {
    // A fatal assertion in a helper leaves the helper alone: the calling test goes on, with the
    // failure recorded.
    ASSERT_FALSE(shell.waitForState([](const json& s) { return s["phase"] == "connecting"; }).is_null());
  }
};

TEST_F(ConnectionTest, ATunAttemptThroughTheServiceEndsConnectedAndRemembersTheConnection) {
  Connection& c = make();
  exitThroughTheCore(serviceRunner);

  // Only the word "proxy" selects proxy mode; this text ends up as "tun" in the state.
  EXPECT_EQ(c.connect("anything but proxy", false), "");

  State s = state();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Mode, "tun");
  EXPECT_EQ(s.Via, "tun");
  EXPECT_EQ(s.ConnectedServerID, "nl-ams");
  EXPECT_EQ(s.ExitCheck, "confirmed");
  // This address comes from the answer that the runner's start puts in place; the direct probe
  // before it saw the loopback address checked further down.
  EXPECT_EQ(s.Exit["ip"], "198.51.100.7");
  EXPECT_FALSE(s.OfferProxy);
  EXPECT_TRUE(s.HasConnected);
  EXPECT_EQ(serviceRunner.starts, 1);
  EXPECT_EQ(own.starts, 0);

  // Read back through a new store, so the record must have reached the disk and not just memory.
  // The fixture's fixed clock stands at nine hours and five minutes past midnight, which gives the
  // 09:05:00Z.
  stored saved = SessionStore(dataDir()).load();
  ASSERT_TRUE(saved.LastConnection);
  EXPECT_EQ(toJson(*saved.LastConnection).dump(),
            R"({"profile":"Нидерланды","exit":"fi-hel-1","mode":"tun","at":"2025-01-31T09:05:00Z"})");
  ASSERT_TRUE(c.current());
  EXPECT_EQ(*c.current(), *saved.LastConnection);

  // The steps of the attempt are timed under these names, the waits for the parallel probes
  // included.
  ConnectionDiagnostics d = c.diagnostics();
  for (const char* step : {"wait_previous_attempt", "stop_previous", "fetch_config", "service_ready", "wait_direct_ip",
                           "wait_node_probes", "start_core", "verify_tunnel", "total"})
    EXPECT_TRUE(d.timings.contains(step)) << step;
  ASSERT_TRUE(d.directIP);
  EXPECT_EQ(d.directIP->text(), "127.0.0.1");
  EXPECT_FALSE(d.nodeProbes.empty());

  // A null record means whichever connection is current, and an empty code ends it in "idle"
  // rather than "error".
  c.stopConnection(nullptr, "");
  s = state();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.Via, "");
  EXPECT_TRUE(s.Exit.is_null());
  EXPECT_FALSE(serviceRunner.running);
}

TEST_F(ConnectionTest, AFailedDirectProbeLeavesNoReferenceSoTheExitCannotLookDirect) {
  Connection& c = make();
  // The thousand answers are meant to outlast the direct probe: with a retry every 50 ms inside
  // its 2,000 ms limit it asks about 40 times.
  service->script(std::nullopt, "GET", "/app/v1/whoami", repeated(answer(500, "{}"), 1000));
  exitThroughTheCore(serviceRunner);
  serviceRunner.onStop = nullptr;  // the attempt's first stop must not end the failing answers

  // The start replaces the failing answers with the exit's answer, so the check of the tunnel
  // succeeds although there is no direct address to compare it with.
  EXPECT_EQ(c.connect("tun", false), "");
  EXPECT_EQ(state().Phase, "connected");
  EXPECT_FALSE(c.diagnostics().directIP);
  EXPECT_EQ(state().ExitCheck, "confirmed");
}

// One table covers the failures of both modes. Proxy mode is offered only after TUN failures that
// it might avoid, not when the service refuses or sends a bad configuration. Conflicting programs
// are named when the core stays silent, the exit is direct or nothing gets through; antivirus is
// named in the last of these alone.
TEST_F(ConnectionTest, FailuresStopTheCoreAndReportTheirCodeOfferAndHints) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void()> arrange;
    // Expected twice: as the return value of connect and as the Error in the state.
    std::string code;
    bool offerProxy;
    std::vector<std::string> blocking;
    std::vector<std::string> antivirus;
  };
  // Both runners get the same failure, so a case need not know which of them its mode uses. The
  // text is captured by value because the callback runs after this call has returned.
  auto coreFails = [this](std::string why) {
    return [this, why] { serviceRunner.onStart = own.onStart = [why] { return Status(fail(why)); }; };
  };
  // The two cases with an empty arrange rely on runners that start nothing. In TUN mode whoami
  // then still shows the computer's own address, hence "direct_exit"; in proxy mode no local proxy
  // is there to answer, hence "no_traffic".
  const std::vector<Case> cases = {
      {"service refuses the configuration", "tun",
       [this] {
         service->script(std::nullopt, "GET", "/app/v1/xray", answer(403, R"({"error":"device_limit"})"));
       },
       "device_limit", false, {}, {}},
      {"answer without a configuration", "tun",
       [this] {
         // A 200 is not enough: here the configuration is a plain string.
         service->script(std::nullopt, "GET", "/app/v1/xray", answer(200, R"({"servers":[],"config":"none"})"));
       },
       "bad_config", false, {}, {}},
      {"service absent, cannot be installed from here", "tun", [this] {
         // A service that cannot be repaired gives "service_location"; one that could be, but
         // whose prompt is declined, gives "service_missing" in a later test.
         serviceReady = false;
         repairable = false;
       },
       "service_location", true, {}, {}},
      {"elevated client without its own protected folder", "proxy", [this] { elevated = true; },
       "service_location", false, {}, {}},
      {"core fails in TUN mode", "tun", coreFails("core_failed: bad config"), "core_failed: bad config", true, {}, {}},
      {"core fails in proxy mode", "proxy", coreFails("core_failed"), "core_failed", false, {}, {}},
      {"core never answers", "tun", coreFails("core_timeout"), "core_timeout", true, {"Happ"}, {}},
      {"traffic still leaves directly", "tun", [] {}, "direct_exit", true, {"Happ"}, {}},
      {"nothing gets through the tunnel", "tun",
       [this] {
         // Scripted from inside the start, so the direct probe has already had its normal answer
         // and only the check of the tunnel meets the 502s.
         serviceRunner.onStart = [service = service.get()] {
           service->script(std::nullopt, "GET", "/app/v1/whoami", repeated(answer(502, "{}"), 1000));
           return Status{};
         };
       },
       "tun_no_traffic", true, {"Happ"}, {"Kaspersky"}},
      {"nothing gets through the local proxy", "proxy", [] {}, "no_traffic", false, {"Happ"},
       {"Kaspersky"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The service, the runners and the flags are shared by the whole loop, so each case first
    // undoes what the one before it arranged.
    service->clearScripts();
    own.onStart = serviceRunner.onStart = nullptr;
    elevated = false;
    serviceReady = true;
    repairable = true;
    values.key(Hive::currentUser, kInternetSettingsKey) = {{"ProxyEnable", std::uint32_t{1}},
                                                          {"ProxyServer", std::string("corp:3128")}};
    // A copy, compared after the failure to show that the user's own proxy settings are unchanged.
    auto before = values.key(Hive::currentUser, kInternetSettingsKey);
    // The antivirus warning is hidden: it never opens the sheet, yet it is named after no traffic.
    Connection& c = make(stored{.HideAV = true});
    setFound({{"Happ", "vpn"}, {"Kaspersky", "av"}});
    k.arrange();

    // The true overrides the conflicts found; otherwise Happ would open the sheet and the attempt
    // would end with "conflicts" before reaching the failure.
    EXPECT_EQ(c.connect(k.mode, true), k.code);

    State s = state();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_EQ(s.Error, k.code);
    EXPECT_EQ(s.OfferProxy, k.offerProxy);
    EXPECT_EQ(s.BlockingApps, k.blocking);
    EXPECT_EQ(s.AntivirusHints, k.antivirus);
    EXPECT_EQ(s.Via, "");
    EXPECT_TRUE(s.Conflicts.empty());
    EXPECT_FALSE(own.running || serviceRunner.running);
    EXPECT_EQ(values.key(Hive::currentUser, kInternetSettingsKey), before);
    // A failed attempt keeps its timings, unlike one aborted by a disconnect.
    EXPECT_FALSE(c.diagnostics().timings.empty());
  }
}

// The service does not know the saved server and serves another. The attempt fails before a core
// starts, and the list that came with the answer is kept so that the page has servers to show.
TEST_F(ConnectionTest, AnotherServerServedFailsWithTheNewListInstalled) {
  Connection& c = make(stored{.ServerID = "atlantis"});
  EXPECT_EQ(c.connect("tun", false), "server_unavailable");
  State s = state();
  EXPECT_EQ(s.Error, "server_unavailable");
  EXPECT_FALSE(s.OfferProxy);
  EXPECT_FALSE(s.Servers.empty());
  EXPECT_EQ(serviceRunner.starts, 0);
}

TEST_F(ConnectionTest, ADeclinedServicePromptIsNotAskedAgainInThisRun) {
  Connection& c = make();
  // promptAccepted is false by default, so the first attempt asks and is declined. The second must
  // check the service without being allowed to prompt, which leaves the counter at 1.
  serviceReady = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(c.connect("tun", false), "service_missing");
    EXPECT_TRUE(state().OfferProxy);
  }
  EXPECT_EQ(prompts, 1);
}

TEST_F(ConnectionTest, ConflictsOpenTheSheetOnceForAntivirusAndUntilOverriddenForOthers) {
  Connection& c = make();
  exitThroughTheCore(serviceRunner);
  setFound({{"Happ", "vpn"}, {"Kaspersky", "av"}});

  // The sheet is no failure, so the phase stays "idle". It remembers the mode that was asked for
  // until an attempt gets past it.
  EXPECT_EQ(c.connect("proxy", false), "conflicts");
  State s = state();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(json(s.Conflicts).dump(), R"([{"kind":"vpn","label":"Happ"},{"kind":"av","label":"Kaspersky"}])");
  EXPECT_EQ(windowShown, 1);
  EXPECT_EQ(sheet.mode, "proxy");

  // Kaspersky was shown once and is dropped from now on, while Happ stops each attempt that does
  // not override it.
  EXPECT_EQ(c.connect("tun", false), "conflicts");
  EXPECT_EQ(json(state().Conflicts).dump(), R"([{"kind":"vpn","label":"Happ"}])");

  EXPECT_EQ(c.connect("tun", true), "");
  s = state();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_TRUE(s.Conflicts.empty());
  EXPECT_EQ(sheet.mode, "");
}

TEST_F(ConnectionTest, DisconnectDuringTheFetchAbortsItQuietly) {
  Connection& c = make();
  // The answer hangs for 30 s while the test waits 10 s for the attempt, so finishing in time
  // proves that the fetch was aborted.
  service->script(std::nullopt, "GET", "/app/v1/xray", hang(30s));
  auto attempt = std::async(std::launch::async, [&] { return c.connect("tun", false); });
  waitForConnecting();
  // The stop has to meet a request already under way; an earlier one would test a different path.
  ASSERT_TRUE(waitForRequestTo("/app/v1/xray"));

  EXPECT_EQ(c.connect("tun", false), "") << "a second attempt while one runs";
  c.stopConnection(nullptr, "");

  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready) << "the fetch was not aborted";
  EXPECT_EQ(attempt.get(), "");
  State s = state();
  EXPECT_EQ(s.Phase, "idle");
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(c.diagnostics().timings.empty());
  EXPECT_EQ(serviceRunner.starts, 0);
}

TEST_F(ConnectionTest, ASecondDisconnectWaitsUntilTheFirstHasFinished) {
  Connection& c = make();
  exitThroughTheCore(serviceRunner);
  ASSERT_EQ(c.connect("tun", false), "");
  std::promise<void> stopping, release;
  auto released = release.get_future().share();
  // Holds the first stop inside the runner until the test releases it; later stops pass straight
  // through. The flag sits in a shared_ptr because std::function needs a copyable callable and
  // once_flag cannot be copied.
  serviceRunner.onStop = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      stopping.set_value();
      released.wait();
    });
  };
  auto first = std::async(std::launch::async, [&] { c.stopConnection(nullptr, ""); });
  stopping.get_future().wait();
  // Reads the phase as soon as its own stop returns, so "idle" shows that it waited for the first
  // one to finish.
  auto second = std::async(std::launch::async, [&] {
    c.stopConnection(nullptr, "");
    return state().Phase;
  });
  EXPECT_EQ(c.connect("tun", false), "") << "no attempt while disconnecting";
  release.set_value();
  first.get();
  EXPECT_EQ(second.get(), "idle");
}

TEST_F(ConnectionTest, ARecoveryRecordActsOnlyOnTheConnectionItNames) {
  Connection& c = make();
  exitThroughTheCore(serviceRunner);
  ASSERT_EQ(c.connect("tun", false), "");
  // Passing the current record lets connect replace a running connection, which gives a new record
  // and a second start. The fixture's clock stands still, so the time in the records cannot tell
  // them apart.
  ConnectionRecord first = c.current();
  ASSERT_EQ(c.connect("tun", false, first), "");
  ConnectionRecord second = c.current();
  EXPECT_NE(first, second);
  EXPECT_EQ(serviceRunner.starts, 2);

  EXPECT_EQ(c.connect("tun", false, first), "") << "a stale record reconnects nothing";
  // The first record is out of date, so neither the reconnect above nor this stop touches the
  // running connection.
  c.stopConnection(first, "tunnel_lost");
  EXPECT_EQ(serviceRunner.starts, 2);
  EXPECT_EQ(state().Phase, "connected");

  // The record now matches, so the stop takes effect, and its code turns the end into "error"
  // instead of "idle".
  c.stopConnection(second, "tunnel_lost");
  EXPECT_EQ(state().Phase, "error");
  EXPECT_EQ(state().Error, "tunnel_lost");
}

TEST_F(ConnectionTest, QuittingStopsTheConnectionAndRefusesNewAttempts) {
  Connection& c = make();
  exitThroughTheCore(serviceRunner);
  ASSERT_EQ(c.connect("tun", false), "");
  c.quit();
  EXPECT_TRUE(c.quitting());
  EXPECT_EQ(state().Phase, "idle");
  // Refused without an error code; the count of starts, still 1, is what shows that nothing ran.
  EXPECT_EQ(c.connect("tun", false), "");
  EXPECT_EQ(serviceRunner.starts, 1);
}

}  // namespace
}  // namespace mirtal
