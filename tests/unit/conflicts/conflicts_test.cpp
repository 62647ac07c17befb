/*
 * Checks how conflicting programs are found and unloaded, from the fixed table and the pure
 * matching up to live scans and stops. The live cases start copies of sleep under names from the
 * table, so process detection and killing work on real processes, while services are answered by a
 * fake systemctl or by a recording manager passed in through an opener. Results are compared as
 * ordered lists, because scans and unloads follow the table's order and not the order of the
 * input. NamedProcesses holds a machine-wide lock for its whole life, which keeps one test's
 * sleepers out of another's scan.
 */
#include "conflicts/conflicts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "conflicts/unload.h"
#include "fakes/eventually.h"
#include "fakes/fake_systemctl.h"
#include "fakes/temp_folder.h"
#include "platform/process.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Keeps the input's order, so a comparison with a literal list checks the order as well as the
// members.
std::vector<std::string> labels(const std::vector<Conflict>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.Label);
  return out;
}

// The table's order is what users of the scan see, so a few fixed positions are pinned: index 0,
// index 4 and the last of the 23. A new rule has to change these numbers on purpose.
TEST(ConflictTable, HasTheKnownProgramsInOrder) {
  auto table = conflictTable();
  ASSERT_EQ(table.size(), 23u);
  EXPECT_EQ(table.front().Label, "zapret");
  EXPECT_EQ(table[4].Label, "Cloudflare WARP");
  EXPECT_EQ(table.back().Label, "Sophos");
  for (const auto& rule : table) {
    EXPECT_TRUE(rule.Kind == "dpi" || rule.Kind == "vpn" || rule.Kind == "av") << rule.Label;
    EXPECT_FALSE(rule.Processes.empty()) << rule.Label;
  }
}

TEST(MatchConflicts, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> processes, services;
    std::vector<Conflict> expected;
  };
  // Processes come first, then services, then the expected conflicts. In "table order" avp.exe is
  // given before Happ.exe, yet Happ comes out first because its rule stands earlier. The driver
  // names yield nothing by themselves, and beside nfqws.exe they add nothing to the one zapret
  // entry. Matching ignores case but needs the whole name: "winws" without .exe finds nothing.
  const std::vector<Case> cases = {
      {"nothing", {"bash", "sshd"}, {}, {}},
      {"capitals", {"WINWS.EXE"}, {}, {{"zapret", "dpi"}}},
      {"one conflict per program", {"avp.exe", "avpui.exe", "avp.exe"}, {}, {{"Kaspersky", "av"}}},
      {"table order", {"avp.exe", "Happ.exe"}, {}, {{"Happ", "vpn"}, {"Kaspersky", "av"}}},
      {"service alone", {}, {"goodbyedpi"}, {{"GoodbyeDPI", "dpi"}}},
      {"driver alone", {}, {"WinDivert", "WinDivert14"}, {}},
      {"shared driver plus one program", {"nfqws.exe"}, {"WinDivert"}, {{"zapret", "dpi"}}},
      {"name with a space", {"Cloudflare WARP.exe"}, {}, {{"Cloudflare WARP", "vpn"}}},
      {"no partial names", {"winws", "happ.exe.bak", "xavp.exe"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchConflicts(c.processes, c.services), c.expected);
  }
}

// The JSON library sorts object keys, so "kind" is written before "label" although the struct is
// filled label first.
TEST(Conflict, WritesLabelAndKind) {
  EXPECT_EQ(nlohmann::json(Conflict{"Happ", "vpn"}).dump(), R"({"kind":"vpn","label":"Happ"})");
}

// A copy of sleep under one of the table's executable names, ended with the fixture. A scan
// sees every process of the machine, so fixtures in test processes that run side by side take
// turns: one's sleepers must not show up in another's scan.
class NamedProcesses : public ::testing::Test {
 protected:
  // flock blocks until the previous holder has closed its descriptor. O_CLOEXEC matters here: a
  // sleeper that inherited the descriptor would keep the lock held after the fixture had closed
  // its own. If the file cannot be opened, the test runs without waiting for a turn.
  NamedProcesses() : turn_(::open("/tmp/mirtal-named-processes.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (turn_ >= 0) ::flock(turn_, LOCK_EX);
  }
  // Members are destroyed after this body has run, so without the explicit clear the lock would be
  // released while processes_ still held its sleepers.
  ~NamedProcesses() override {
    processes_.clear();  // the sleepers end before the next fixture's turn
    if (turn_ >= 0) ::close(turn_);
  }

  // Copies sleep once per name, starts it for 30 seconds and returns when a scan can see it. The
  // reference points into processes_, so use it before the next run(), whose push_back may move
  // the elements. A failure throws, which ends the test as failed.
  Process& run(const std::string& executable) {
    fs::path program = folder_ / executable;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    auto process = Process::start({program, {"30"}, {}, {}, {}});
    if (!process) throw std::runtime_error(process.error().text());
    // Stored before the wait, so the fixture already owns the process if the wait throws.
    processes_.push_back(std::move(*process));
    // The name is read from /proc once the exec has happened.
    if (!testing::eventually([&] { return isRunning(executable); }, 20s))
      throw std::runtime_error(executable + " never showed up as running");
    return processes_.back();
  }
  // Compares the exact name, case included; the folding of capitals belongs to the matching, not
  // to the process list.
  static bool isRunning(const std::string& executable) {
    auto names = runningProcesses();
    return std::ranges::find(names, executable) != names.end();
  }

  int turn_;
  testing::TempFolder folder_;
  std::vector<Process> processes_;
};

TEST_F(NamedProcesses, RunningProcessesGivesFullExecutableNames) {
  // The short name would be cut to "Cloudflare WARP", which is exactly 15 characters, and the .exe
  // would be lost.
  run("Cloudflare WARP.exe");  // longer than the 15 characters of the short process name
  EXPECT_TRUE(isRunning("Cloudflare WARP.exe"));
}

TEST_F(NamedProcesses, ScanFindsProcessesAndRunningServicesButNotDrivers) {
  testing::FakeSystemctl systemctl;
  run("WINWS.EXE");
  run("avp.exe");
  systemctl.setUnit("GoodbyeDPI", "inactive");
  systemctl.setUnit("WinDivert", "active");
  // The inactive GoodbyeDPI unit does not count, and the active driver names no program.
  EXPECT_EQ(labels(scanConflicts()), (std::vector<std::string>{"zapret", "Kaspersky"}));

  // A unit that is still starting counts as running. The two services join the two processes in
  // one list, sorted into the table's order.
  systemctl.setUnit("GoodbyeDPI", "activating");
  systemctl.setUnit("CloudflareWARP", "active");
  EXPECT_EQ(labels(scanConflicts()),
            (std::vector<std::string>{"zapret", "GoodbyeDPI", "Cloudflare WARP", "Kaspersky"}));

  // The driver must not even be asked about, which the result alone could not show.
  for (const auto& call : systemctl.calls()) EXPECT_EQ(call.find("WinDivert"), std::string::npos) << call;
}

// An opener that fails costs the scan its services but not its processes.
TEST_F(NamedProcesses, ScanWithoutServiceManagerUsesProcesses) {
  run("Happ.exe");
  auto unreachable = [](ServiceAccess) -> Result<std::unique_ptr<ServiceManager>> {
    return fail("unreachable");
  };
  EXPECT_EQ(labels(scanConflicts(unreachable)), std::vector<std::string>{"Happ"});
}

TEST(StopService, WaitsForTheStoppedState) {
  testing::FakeSystemctl systemctl;
  auto manager = openServiceManager(ServiceAccess::control).value();
  // The stuck unit is given up after 200 ms, which at a 10 ms poll is about 20 looks at its state.
  const UnloadTimings quick{.serviceStopWait = 200ms, .serviceStopPoll = 10ms, .processEndWait = 1s};
  systemctl.setUnit("running", "active");
  systemctl.setUnit("stopped", "failed");
  systemctl.setUnit("stuck", "active");
  systemctl.markStuck("stuck");
  systemctl.setUnit("refusing", "active");
  systemctl.markRefusing("refusing");

  EXPECT_TRUE(stopService(*manager, "running", quick));
  EXPECT_TRUE(stopService(*manager, "stopped", quick));
  EXPECT_TRUE(stopService(*manager, "absent", quick));
  EXPECT_FALSE(stopService(*manager, "stuck", quick));
  EXPECT_FALSE(stopService(*manager, "refusing", quick));
  // The failed and the absent unit count as stopped without a request, so neither is listed. The
  // stuck and the refusing unit were both asked, and their false comes from what followed.
  EXPECT_EQ(systemctl.stops(),
            (std::vector<std::string>{"running.service", "stuck.service", "refusing.service"}));
}

// Success means that the expected process no longer holds the id, so a name that does not match
// returns true and leaves the sleeper alone.
TEST_F(NamedProcesses, KillProcessEndsItWithinTheWait) {
  Process& sleeper = run("Happ.exe");
  // An id that now belongs to another program is not the process the snapshot saw.
  EXPECT_TRUE(killProcess(sleeper.pid(), 3s, "hiddify.exe"));
  EXPECT_FALSE(sleeper.waitFor(100ms).has_value()) << "a process of another name was ended";
  EXPECT_TRUE(killProcess(sleeper.pid(), 3s, "Happ.exe"));
  EXPECT_EQ(sleeper.wait().text(), "signal: killed");
  EXPECT_FALSE(killProcess(sleeper.pid(), 100ms));  // reaped: nothing left to end
}

// A service manager whose services stop at once; it records each stop and whether the
// programs' processes were still there at that moment.
struct ServiceLog {
  std::vector<std::string> existing, stopped, events;
  std::function<bool()> processesAlive;
};

class RecordingServices : public ServiceManager {
 public:
  explicit RecordingServices(ServiceLog& log) : log_(log) {}
  // A name outside existing is missing; the others run until requestStop has noted them, so the
  // first poll after a request already sees the stop.
  Result<ServiceState> query(const std::string& name) override {
    if (std::ranges::find(log_.existing, name) == log_.existing.end()) return ServiceState::missing;
    return std::ranges::find(log_.stopped, name) == log_.stopped.end() ? ServiceState::running
                                                                       : ServiceState::stopped;
  }
  // Whether the processes live is read at the moment of the request, which lets the events prove
  // the order of the phases.
  Status requestStop(const std::string& name) override {
    log_.events.push_back(name + (log_.processesAlive() ? " (processes alive)" : " (processes ended)"));
    log_.stopped.push_back(name);
    return {};
  }
  // Unloading never installs, starts or removes a service.
  Status install(const ServiceRegistration&) override { return fail("unexpected install"); }
  Status start(const std::string&) override { return fail("unexpected start"); }
  Status remove(const std::string&) override { return fail("unexpected remove"); }

 private:
  // The manager is handed over in a unique_ptr, so what it records lives in the test's own log and
  // can be read after the unload.
  ServiceLog& log_;
};

TEST_F(NamedProcesses, UnloadStopsServicesThenProcessesThenDriversEachOnce) {
  run("winws.exe");
  run("GoodbyeDPI.exe");
  run("avp.exe");
  // winws2, another service of zapret, is left out here and must cause neither an event nor a
  // failure.
  ServiceLog log{.existing = {"zapret", "winws1", "GoodbyeDPI", "WinDivert", "WinDivert14"},
                 .stopped = {},
                 .events = {},
                 .processesAlive = [] { return isRunning("winws.exe") || isRunning("GoodbyeDPI.exe"); }};
  auto opener = [&](ServiceAccess) -> Result<std::unique_ptr<ServiceManager>> {
    return std::make_unique<RecordingServices>(log);
  };

  // The labels are given out of table order, yet zapret's services are stopped first. "Unknown"
  // has no rule and is passed over without being reported as failed.
  auto outcome = unloadConflicts({"GoodbyeDPI", "zapret", "Kaspersky", "Unknown"}, {}, opener);

  EXPECT_EQ(log.events,
            (std::vector<std::string>{"zapret (processes alive)", "winws1 (processes alive)",
                                      "GoodbyeDPI (processes alive)", "WinDivert (processes ended)",
                                      "WinDivert14 (processes ended)"}));
  // Sorted because the order in which processes are ended is not part of what is checked.
  std::ranges::sort(outcome.killed);
  EXPECT_EQ(outcome.killed, (std::vector<std::string>{"GoodbyeDPI.exe", "winws.exe"}));
  EXPECT_TRUE(outcome.failed.empty());
  // Index 2 is avp.exe, the third one started. A wait of 0 ms only looks, and no value means it
  // still runs.
  EXPECT_FALSE(processes_[2].waitFor(0ms)) << "antivirus programs are never ended";
}

TEST_F(NamedProcesses, UnloadThroughSystemdReportsWhatWouldNotStop) {
  testing::FakeSystemctl systemctl;
  run("Happ.exe");
  systemctl.setUnit("zapret", "active");
  systemctl.markRefusing("zapret");
  systemctl.setUnit("WinDivert", "active");
  systemctl.markStuck("WinDivert");
  const UnloadTimings quick{.serviceStopWait = 100ms, .serviceStopPoll = 10ms, .processEndWait = 3s};

  auto outcome = unloadConflicts({"zapret", "Happ"}, quick);

  EXPECT_EQ(outcome.killed, std::vector<std::string>{"Happ.exe"});
  // A service that refuses does not hold up the later phases: Happ.exe was ended and the driver
  // was still asked to stop. Units the fake does not know, such as WinDivert14, are not failures.
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"zapret", "WinDivert"}));
  EXPECT_EQ(systemctl.stops(), (std::vector<std::string>{"zapret.service", "WinDivert.service"}));
}

TEST_F(NamedProcesses, UnloadWithoutServiceManagerStillEndsProcesses) {
  run("tpws.exe");
  auto unreachable = [](ServiceAccess) -> Result<std::unique_ptr<ServiceManager>> { return fail("denied"); };
  auto outcome = unloadConflicts({"zapret"}, {}, unreachable);
  EXPECT_EQ(outcome.killed, std::vector<std::string>{"tpws.exe"});
  // With no manager to ask, it cannot be known which services exist, so the whole set of zapret's
  // services and drivers is reported as failed.
  EXPECT_EQ(outcome.failed,
            (std::vector<std::string>{"zapret", "winws1", "winws2", "WinDivert", "WinDivert14"}));
}

}  // namespace
}  // namespace mirtal
