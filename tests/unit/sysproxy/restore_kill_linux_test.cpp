#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "fakes/fake_values.h"
#include "fakes/headless_client.h"
#include "fakes/temp_home.h"
#include "fakes/traced_process.h"
#include "platform/file_io.h"
#include "sysproxy/sysproxy.h"
#include "unit/sysproxy/our_proxy.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Values = testing::FakeValueStore::Values;

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kStrings[] = {"ProxyServer", "ProxyOverride", "AutoConfigURL"};

// What the restore does, as the system calls of the client's main thread show it.
enum class Step { other, pageAnnounced, valueWritten, backupDeleted };

// Where a traced run is ended: at the n-th stop on the entry to or the return from a value
// write or the backup's deletion, or at the n-th stop of any kind from the page's announcement
// (just before start-up runs) on.
struct KillPoint {
  enum Kind { atStep, atStop, afterRestore } kind = afterRestore;
  int index = 0;
};

// What a traced run went through before it was killed.
struct Followed {
  int stepStops = 0;          // stops on the entry to or the return from a step
  int stops = 0;              // stops of any kind since the page's announcement
  bool killed = false;        // at the kill point
  bool restoreEnded = false;  // the backup was deleted before the kill point came
};

// The user's settings before our switch, and what the restore must leave.
struct UserSettings {
  const char* testName;
  Values before;
  Values after;
  int restoreWrites;  // the values the restore changes, one write each
};

const UserSettings kUsers[] = {
    {"ProxyAndScriptOfTheirOwn",
     {{"ProxyEnable", 0u},
      {"ProxyServer", std::string("corp:3128")},
      {"ProxyOverride", std::string("*.corp;<local>")},
      {"AutoConfigURL", std::string("http://corp/proxy.pac")}},
     {{"ProxyEnable", 0u},
      {"ProxyServer", std::string("corp:3128")},
      {"ProxyOverride", std::string("*.corp;<local>")},
      {"AutoConfigURL", std::string("http://corp/proxy.pac")}},
     4},
    {"NothingConfigured", {}, {{"ProxyEnable", 0u}}, 3},
};

// The real client, killed at exact points of its start-up restore, then started again. One
// user's settings per test, so that each stays well within its time on a busy machine.
class RestoreKill : public ::testing::TestWithParam<UserSettings> {
 protected:
  testing::TempHome home;
  testing::ClientEnvironment client{home};
  std::unique_ptr<ValueStore> store = systemValueStore();
  fs::path backup = proxyBackupPath();
  fs::path valuesFile = home.root() / "config" / "mirtalvpn-registry" / "Software" / "Microsoft" / "Windows" /
                        "CurrentVersion" / "Internet Settings" / ".values.json";

  Values settings() {
    Values values;
    auto key = store->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::read);
    if (!key) return values;
    if (auto n = (*key)->readNumber(kEnable); n && *n) values.emplace(kEnable, **n);
    for (auto name : kStrings)
      if (auto s = (*key)->readString(name); s && *s) values.emplace(name, **s);
    return values;
  }

  // The user's settings with our proxy switched on over them, as a run in proxy mode leaves
  // them when it is killed.
  void arrange(const UserSettings& user) {
    (void)store->deleteKey(Hive::currentUser, kInternetSettingsKey);
    auto key = store->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite);
    ASSERT_TRUE(key) << key.error().text();
    for (const auto& [name, value] : user.before) {
      if (auto* number = std::get_if<std::uint32_t>(&value))
        ASSERT_TRUE((*key)->writeNumber(name, *number));
      else
        ASSERT_TRUE((*key)->writeString(name, std::get<std::string>(value)));
    }
    fs::remove(backup);
    ASSERT_TRUE(SystemProxy(*store, backup).setSystemProxy(testing::kOurProxy));
  }

  Step stepOf(const testing::SyscallStop& entry, const testing::TracedProcess& traced) {
    auto path = [&](int arg) { return fs::path(traced.readString(entry.args[arg])); };
    std::optional<fs::path> renamedTo, removed;
    switch (entry.number) {
#ifdef SYS_rename
      case SYS_rename:
        renamedTo = path(1);
        break;
#endif
      case SYS_renameat:
      case SYS_renameat2:
        renamedTo = path(3);
        break;
#ifdef SYS_unlink
      case SYS_unlink:
        removed = path(0);
        break;
#endif
      case SYS_unlinkat:
        removed = path(1);
        break;
      default:
        break;
    }
    if (renamedTo == client.urlFile) return Step::pageAnnounced;
    if (renamedTo == valuesFile) return Step::valueWritten;
    if (removed == backup) return Step::backupDeleted;
    return Step::other;
  }

  // Starts the client traced and follows its main thread until the kill point, or until the
  // restore has deleted the backup; the client is killed either way.
  Followed runKilledAt(KillPoint point) {
    fs::remove(client.urlFile);
    testing::TracedProcess traced(MIRTAL_PRODUCT_EXE, client.variables, client.output);
    Followed seen;
    bool started = false;
    Step entered = Step::other;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (auto stop = traced.next()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      if (stop->entering) entered = stepOf(*stop, traced);
      const bool atStep = entered == Step::valueWritten || entered == Step::backupDeleted;
      if ((started && point.kind == KillPoint::atStop && seen.stops == point.index) ||
          (atStep && point.kind == KillPoint::atStep && seen.stepStops == point.index)) {
        seen.killed = true;
        break;
      }
      seen.stops += started;
      seen.stepStops += atStep;
      if (!stop->entering && entered == Step::pageAnnounced) started = true;
      if (!stop->entering && entered == Step::backupDeleted) {
        seen.restoreEnded = true;
        break;
      }
    }
    traced.kill();
    return seen;
  }

  // A whole run, its restore followed to the end: how many stops it makes.
  Followed wholeRun(const UserSettings& user) {
    arrange(user);
    Followed whole = runKilledAt({});
    EXPECT_TRUE(whole.restoreEnded);
    expectRestoredByTheNextStart(user);
    return whole;
  }

  // After a kill at any point the user's settings are either saved or fully back; the next
  // start finishes the job and leaves no temporary file behind.
  void expectRestoredByTheNextStart(const UserSettings& user) {
    EXPECT_TRUE(fs::exists(backup) || settings() == user.after) << "the user's settings are lost";
    {
      testing::HeadlessClient next(client);
      ASSERT_TRUE(next.waitReady(60s)) << readFile(client.output).value_or("");
      auto ended = next.stop();
      ASSERT_TRUE(ended && ended->success()) << (ended ? ended->text() : "still running");
    }
    EXPECT_EQ(settings(), user.after);
    EXPECT_FALSE(fs::exists(backup));
    for (const auto& entry : fs::recursive_directory_iterator(home.root() / "config"))
      EXPECT_EQ(entry.path().filename().string().find(kWriteInProgressMark), std::string::npos)
          << entry.path();
  }
};

TEST_P(RestoreKill, KilledBeforeAndAfterEachWriteTheNextStartRestores) {
  const UserSettings& user = GetParam();
  Followed whole = wholeRun(user);
  // Each value write and the backup's deletion, entered and returned from.
  ASSERT_EQ(whole.stepStops, 2 * (user.restoreWrites + 1));
  for (int index = 0; index < whole.stepStops; ++index) {
    SCOPED_TRACE("killed at step stop " + std::to_string(index));
    arrange(user);
    ASSERT_TRUE(runKilledAt({KillPoint::atStep, index}).killed);
    expectRestoredByTheNextStart(user);
  }
}

TEST_P(RestoreKill, KilledAtRandomPointsOfStartUpTheNextStartRestores) {
  const UserSettings& user = GetParam();
  const auto seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Followed whole = wholeRun(user);
  ASSERT_GT(whole.stops, 0);
  std::uniform_int_distribution<int> stops(0, whole.stops - 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int index = stops(random);
    SCOPED_TRACE("killed at stop " + std::to_string(index) + " of " + std::to_string(whole.stops));
    arrange(user);
    // A run may make a few calls more or fewer than the first: past its end it is killed there.
    Followed cut = runKilledAt({KillPoint::atStop, index});
    ASSERT_TRUE(cut.killed || cut.restoreEnded);
    expectRestoredByTheNextStart(user);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, RestoreKill, ::testing::ValuesIn(kUsers),
                         [](const auto& info) { return std::string(info.param.testName); });

}  // namespace
}  // namespace mirtal
