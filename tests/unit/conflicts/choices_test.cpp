#include "conflicts/choices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/temp_folder.h"
#include "util/jsonread.h"

namespace mirtal {
namespace {

using namespace std::chrono;
using nlohmann::json;
using Labels = std::vector<std::string>;

const Conflict kZapret{"zapret", "dpi"};
const Conflict kHapp{"Happ", "vpn"};
const Conflict kKaspersky{"Kaspersky", "av"};

// The choices on a real state hub, with the system around them scripted: each scan gives the
// next of `scans` (the last one repeats), each unloader call the next of `passes`.
class ConflictChoicesTest : public ::testing::Test {
 protected:
  ConflictChoicesTest() {
    hub.load();
    hub.setPublisher(
        [this](const JsonText& snapshot) { emitted.push_back(readJson(snapshot.text).value()); });
  }

  // As the connect sequence leaves it when it stops to show the sheet.
  void openSheet(const std::vector<Conflict>& found, const std::string& mode = "proxy") {
    hub.update([&](State& state, stored&) { offerConflicts(sheet, state, false, found, mode, false); });
  }

  ConflictChoices& choices() {
    ConflictChoiceLinks links{
        .connect =
            [this](const std::string& mode, bool ignoreConflicts) {
              connects.emplace_back(mode, ignoreConflicts);
              return std::string("resumed");
            },
        .stopping = [this] { return stopping; },
        .scan = [this] { return scans[std::min(scanCount++, scans.size() - 1)]; },
        .elevated = [this] { return elevated; },
        .ensureServiceWithPrompt = [this] { return serviceReady; },
        .inProcess = unloader("in-process"),
        .remote = unloader("remote"),
        .now = [] { return sys_days{2025y / March / 1} + 10h + 20min + 30s + 700ms; },
        .passPause = 1ms,
    };
    made = std::make_unique<ConflictChoices>(hub, sheet, std::move(links));
    return *made;
  }

  Unloader unloader(std::string name) {
    return [this, name](const Labels& labels) {
      unloads.push_back(name + ": " + json(labels).dump());
      return passes[std::min(unloads.size(), passes.size()) - 1](labels);
    };
  }
  static std::function<Result<UnloadOutcome>(const Labels&)> ends(Labels killed, Labels failed = {}) {
    return [=](const Labels&) -> Result<UnloadOutcome> { return UnloadOutcome{killed, failed}; };
  }

  State state() { return hub.snapshot(); }

  testing::TempFolder folder;
  StateHub hub{SessionStore(folder.path()), "test"};
  ConflictSheet sheet;
  std::vector<json> emitted;

  bool stopping = false, elevated = true, serviceReady = true;
  std::vector<std::vector<Conflict>> scans{{}};
  std::size_t scanCount = 0;
  std::vector<std::function<Result<UnloadOutcome>(const Labels&)>> passes{ends({})};
  Labels unloads;
  std::vector<std::pair<std::string, bool>> connects;
  std::unique_ptr<ConflictChoices> made;
};

TEST_F(ConflictChoicesTest, AnAntivirusOnlySheetGoesStraightToTheAttempt) {
  openSheet({kKaspersky});
  EXPECT_EQ(choices().unloadConflicts(), "resumed");
  EXPECT_EQ(connects, (std::vector<std::pair<std::string, bool>>{{"proxy", false}}));
  EXPECT_TRUE(unloads.empty());
  EXPECT_EQ(scanCount, 0u);
  EXPECT_FALSE(made->lastUnload());
}

TEST_F(ConflictChoicesTest, EverythingStoppedResumesTheAttemptInItsMode) {
  hub.update([](State& state, stored&) {
    state.Error = "tun_no_traffic";
    state.BlockingApps = {"Happ"};
    state.AntivirusHints = {"Kaspersky"};
  });
  openSheet({kZapret, kHapp, kKaspersky});
  scans = {{kKaspersky}};  // antivirus programs stay, and are no reason to stop

  EXPECT_EQ(choices().unloadConflicts(), "resumed");

  EXPECT_EQ(unloads, Labels{R"(in-process: ["zapret","Happ"])"});
  EXPECT_EQ(connects, (std::vector<std::pair<std::string, bool>>{{"proxy", false}}));
  ASSERT_EQ(emitted.size(), 1u) << "the attempt emits for itself";
  EXPECT_EQ(emitted[0]["unloading_conflicts"], true);
  EXPECT_TRUE(emitted[0]["conflicts"].is_null());
  EXPECT_EQ(emitted[0]["error"], "");
  EXPECT_FALSE(emitted[0].contains("blocking_apps"));
  EXPECT_FALSE(emitted[0].contains("antivirus_hints"));
  EXPECT_FALSE(state().Unloading);
  EXPECT_TRUE(sheet.mode.empty());
  EXPECT_EQ(made->lastUnload(),
            (reportUnload{.At = "2025-03-01T10:20:30Z", .Requested = {"zapret", "Happ"}}));
  EXPECT_TRUE(made->unloadFailed().empty());
}

// Happ restarts itself after each pass; the first pass also leaves a service behind.
TEST_F(ConflictChoicesTest, AProgramThatComesBackIsTriedTwiceThenReported) {
  openSheet({kZapret, kHapp});
  elevated = false;
  scans = {{kHapp}};
  passes = {ends({"winws.exe", "Happ.exe"}, {"winws1"}), ends({"Happ.exe"}, {"Happ.exe"})};

  EXPECT_EQ(choices().unloadConflicts(), "unload_failed");

  EXPECT_EQ(unloads, (Labels{R"(remote: ["zapret","Happ"])", R"(remote: ["Happ"])"}));
  EXPECT_TRUE(connects.empty());
  EXPECT_EQ(made->lastUnload(), (reportUnload{.At = "2025-03-01T10:20:30Z",
                                              .Requested = {"zapret", "Happ"},
                                              .Killed = {"winws.exe", "Happ.exe", "Happ.exe"},
                                              .Failed = {"Happ.exe"},
                                              .Remaining = {"Happ"}}));
  EXPECT_EQ(made->unloadFailed(), (Labels{"Happ.exe", "Happ"}));
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_FALSE(emitted[1].contains("unloading_conflicts"));
  EXPECT_EQ(emitted[1]["error"], "unload_failed");
  EXPECT_EQ(emitted[1]["blocking_apps"], json::array({"Happ"}));
  EXPECT_EQ(emitted[1]["phase"], "idle") << "the phase is left alone";
}

// Without a way to stop programs, or when the service's call fails, no further pass is tried.
TEST_F(ConflictChoicesTest, APassThatFailsAsAWholeIsReportedWithItsCode) {
  struct Case {
    std::string name;
    bool serviceReady;
    Labels expectedUnloads;
    std::string expectedError;
  };
  const Case cases[] = {
      {"prompt declined", false, {}, "service_missing"},
      {"service call failed", true, {R"(remote: ["zapret","Happ"])"}, "service_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unloads.clear();
    elevated = false;
    serviceReady = c.serviceReady;
    scans = {{kZapret}};
    passes = {[](const Labels&) -> Result<UnloadOutcome> { return fail(" service_stopped\n"); }};
    openSheet({kZapret, kHapp});

    EXPECT_EQ(choices().unloadConflicts(), "unload_failed");

    EXPECT_EQ(unloads, c.expectedUnloads);
    EXPECT_EQ(made->lastUnload(), (reportUnload{.At = "2025-03-01T10:20:30Z",
                                                .Requested = {"zapret", "Happ"},
                                                .Failed = {"zapret", "Happ"},
                                                .Remaining = {"zapret"},
                                                .Error = c.expectedError}));
    EXPECT_EQ(made->unloadFailed(), (Labels{"zapret", "Happ", "zapret"}));
    EXPECT_EQ(state().Error, "unload_failed");
    EXPECT_EQ(state().BlockingApps, Labels{"zapret"});
    EXPECT_TRUE(connects.empty());
  }
}

// The disconnect comes while the first pass runs, and leaves the state as a disconnect does.
TEST_F(ConflictChoicesTest, ADisconnectDuringTheUnloadEndsItQuietly) {
  openSheet({kHapp});
  scans = {{kHapp}};
  passes = {[this](const Labels&) -> Result<UnloadOutcome> {
    hub.update([this](State& state, stored&) {
      sheet.unloadCanceled = true;
      state.Phase = "idle";
    });
    return UnloadOutcome{{"Happ.exe"}, {}};
  }};

  EXPECT_EQ(choices().unloadConflicts(), "");

  EXPECT_EQ(unloads.size(), 1u);
  EXPECT_TRUE(connects.empty());
  State after = state();
  EXPECT_FALSE(after.Unloading);
  EXPECT_EQ(after.Error, "");
  EXPECT_TRUE(after.BlockingApps.empty());
  EXPECT_EQ(made->lastUnload(), (reportUnload{.At = "2025-03-01T10:20:30Z",
                                              .Requested = {"Happ"},
                                              .Killed = {"Happ.exe"},
                                              .Remaining = {"Happ"}}));
  EXPECT_EQ(made->unloadFailed(), Labels{"Happ"});
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_FALSE(emitted[1].contains("unloading_conflicts"));
}

TEST_F(ConflictChoicesTest, NothingHappensWithoutASheetOrWhileBusy) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no sheet", [this] { hub.update([this](State& s, stored&) { closeConflictSheet(sheet, s); }); }},
      {"quitting or disconnecting", [this] { stopping = true; }},
      {"connecting", [this] { hub.update([](State& s, stored&) { s.Phase = "connecting"; }); }},
      {"already unloading", [this] { hub.update([](State& s, stored&) { s.Unloading = true; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.update([](State& s, stored&) { s = State{}; });
    stopping = false;
    openSheet({kHapp});
    c.arrange();
    const State before = state();

    EXPECT_EQ(choices().unloadConflicts(), "");

    EXPECT_TRUE(unloads.empty());
    EXPECT_TRUE(connects.empty());
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(encodeState(state()).text, encodeState(before).text);
  }
}

TEST_F(ConflictChoicesTest, ConnectingAnywayResumesWithTheOverride) {
  openSheet({kHapp, kKaspersky}, "tun");
  EXPECT_EQ(choices().connectIgnoringConflicts(), "resumed");
  EXPECT_EQ(connects, (std::vector<std::pair<std::string, bool>>{{"tun", true}}));
}

TEST_F(ConflictChoicesTest, DismissClosesTheSheetAndLeavesNothingToResume) {
  openSheet({kHapp});
  choices().dismiss();
  EXPECT_TRUE(sheet.mode.empty());
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_TRUE(emitted[0]["conflicts"].is_null());

  EXPECT_EQ(made->connectIgnoringConflicts(), "");
  EXPECT_EQ(made->unloadConflicts(), "");
  EXPECT_TRUE(connects.empty());
  EXPECT_TRUE(unloads.empty());
}

TEST_F(ConflictChoicesTest, HidingTheAntivirusWarningIsSavedWithTheRestOfTheRecord) {
  const stored before{
      .ServerID = "nl-1",
      .LastNotice = 5,
      .ReadNotice = 4,
      .LastConnection = reportConnection{"Нидерланды", "nl-exit", "tun", "2025-01-31T09:05:00Z"}};
  SessionStore(folder.path()).save(before);
  hub.load();

  choices().hideAVWarning();

  stored expected = before;
  expected.HideAV = true;
  EXPECT_EQ(SessionStore(folder.path()).load(), expected);
  EXPECT_TRUE(emitted.empty());
}

TEST(ReportUnload, LeavesOutEmptyFields) {
  EXPECT_EQ(toJson(reportUnload{.At = "2025-03-01T10:20:30Z", .Requested = {"Happ"}}).dump(),
            R"({"at":"2025-03-01T10:20:30Z","requested":["Happ"]})");
  EXPECT_EQ(
      toJson(reportUnload{"t", {"zapret"}, {"winws.exe"}, {"winws1"}, {"zapret"}, "service_stopped"}).dump(),
      R"({"at":"t","requested":["zapret"],"killed":["winws.exe"],"failed":["winws1"],)"
      R"("remaining":["zapret"],"error":"service_stopped"})");
}

}  // namespace
}  // namespace mirtal
