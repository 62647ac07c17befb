#include "core/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/temp_folder.h"
#include "platform/file_io.h"
#include "platform/local_port.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

int freePort() { return listenLoopbackOnce(0).value(); }

bool processExists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Collects what the runner reports through onExit.
class ExitLog {
 public:
  Core::ExitHandler handler() {
    return [this](const Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.text());
      cv_.notify_all();
    };
  }
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !errors_.empty(); })) return std::nullopt;
    std::string e = errors_.front();
    errors_.erase(errors_.begin());
    return e;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return errors_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
};

// A core folder of its own and the fake core program in the executable's place.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeCore = readFile(MIRTAL_FAKE_CORE).value();
    const CoreFileNames& names = coreFileNames();
    files = {{names.executable, fakeCore}, {names.tunLibrary, "tun library"}, {names.geosite, "sites"}};
  }

  std::unique_ptr<Core> makeCore(CoreTimings timings = quick(), std::size_t logCap = Core::Options{}.logCap) {
    auto core = std::make_unique<Core>(Core::Options{dir, files, timings, logCap});
    core->setOnExit(exits.handler());
    return core;
  }
  static CoreTimings quick() {
    return {.readyTimeout = 5s, .connectTimeout = 100ms, .pollPause = 10ms, .stopWait = 5s};
  }

  static std::string fake(json behaviour) { return json{{"fake", std::move(behaviour)}}.dump(); }
  std::string log() { return readFile(dir / "xray.log").value_or(""); }
  // The pid the fake core reports, once its report has come through to the log; -1 if never.
  int reportedPid() {
    int pid = -1;
    testing::eventually(
        [&] {
          std::string text = log();
          auto at = text.find("\npid: ");
          if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos)
            pid = std::stoi(text.substr(at + 6));
          return pid > 0;
        },
        10s);
    return pid;
  }

  testing::TempFolder folder{fs::temp_directory_path(), "mirtal-core-"};
  fs::path dir = folder.path();
  std::string fakeCore;
  std::vector<EmbeddedFile> files;
  ExitLog exits;
};

TEST_F(CoreTest, StartsTheCoreOnItsContractAndWaitsForThePort) {
  auto core = makeCore();
  int port = freePort();
  std::string config = fake({{"report", true}, {"listenPort", port}, {"listenAfterMs", 150}});
  ASSERT_TRUE(core->Start(config, port));
  EXPECT_TRUE(core->Running());
  EXPECT_TRUE(loopbackAccepts(port, 1s));

  EXPECT_EQ(readFile(dir / "config.json").value(), config);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int pid = reportedPid();
  std::string text = log();
  EXPECT_NE(text.find("argv: run -c " + (dir / "config.json").string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("asset: " + dir.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cwd: " + fs::canonical(dir).string() + "\n"), std::string::npos) << text;
  // Nothing of ours reaches the core but its standard streams.
  EXPECT_NE(text.find("fds: 0 1 2\n"), std::string::npos) << text;
  ASSERT_EQ(::stat((dir / "xray.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  core->Stop();
  EXPECT_FALSE(core->Running());
  EXPECT_FALSE(processExists(pid)) << "killed and reaped";
  EXPECT_EQ(exits.count(), 0u) << "a requested stop is no exit to report";
}

TEST_F(CoreTest, SecondStartReplacesTheFirstCoreSilently) {
  auto core = makeCore();
  int first = freePort();
  ASSERT_TRUE(core->Start(fake({{"report", true}, {"listenPort", first}}), first));
  int firstPid = reportedPid();
  int second = freePort();
  ASSERT_TRUE(core->Start(fake({{"listenPort", second}}), second));
  EXPECT_FALSE(processExists(firstPid));
  EXPECT_FALSE(loopbackAccepts(first, 200ms));
  EXPECT_TRUE(core->Running());
  EXPECT_FALSE(exits.next(200ms)) << "the replaced core's end is not reported";
}

TEST_F(CoreTest, CoreEndingBeforeReadyIsSummarisedFromTheEndOfItsLog) {
  std::vector<std::string> plain(12, "info: nothing to see");
  auto withPlainAfter = [&](std::string line, std::size_t plainLines) {
    std::vector<std::string> lines{std::move(line)};
    lines.insert(lines.end(), plain.begin(), plain.begin() + static_cast<long>(plainLines));
    return lines;
  };
  struct Case {
    std::vector<std::string> lines;
    int exitCode;
    std::string fromStart;
    std::string fromWatcher;
  } cases[] = {
      {{"info: starting", "  2026/01/01 main: Failed to start: address in use  ", "info: bye"},
       1,
       "core_failed: 2026/01/01 main: Failed to start: address in use",
       "core_failed: 2026/01/01 main: Failed to start: address in use"},
      // Start only knows the process is gone; the watcher knows how it ended.
      {{"info: starting"}, 3, "core_failed", "core_failed: exit status 3"},
      {withPlainAfter("panic: oops", 11), 0, "core_failed: panic: oops", "core_failed: panic: oops"},
      {withPlainAfter("panic: too long ago", 12), 0, "core_failed", "core_failed"},
  };
  for (const Case& c : cases) {
    auto core = makeCore();
    auto started =
        core->Start(fake({{"lines", c.lines}, {"exitAfterMs", 0}, {"exitCode", c.exitCode}}), freePort());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.fromStart);
    EXPECT_EQ(exits.next(), c.fromWatcher);
    EXPECT_FALSE(core->Running());
  }
}

TEST_F(CoreTest, UnrequestedExitOfARunningCoreIsReportedOnce) {
  auto core = makeCore();
  int port = freePort();
  ASSERT_TRUE(core->Start(
      fake({{"listenPort", port}, {"lines", {"warning: node gone"}}, {"exitAfterMs", 300}, {"exitCode", 3}}),
      port));
  EXPECT_EQ(exits.next(), "core_failed: exit status 3");
  EXPECT_FALSE(core->Running());
  core->Stop();
  EXPECT_FALSE(exits.next(100ms));
}

// A core at a verbose log level: far more output than the cap, and than a pipe holds.
TEST_F(CoreTest, TalkativeCoreKeepsItsLogWithinTheCap) {
  constexpr std::size_t cap = 4096;
  std::vector<std::string> lines;
  std::string printed;
  for (int i = 0; i < 2000; ++i) {
    lines.push_back("2026/01/01 [Info] accepted tcp:example.net:443 [node] #" + std::to_string(i));
    printed += lines.back() + "\n";
  }
  ASSERT_GT(printed.size(), 100'000u);
  auto withinCap = [&] {
    for (fs::path file : {dir / "xray.log", dir / "xray.log.1"}) EXPECT_LE(fs::file_size(file), cap) << file;
  };

  // It listens only after printing all of it, so it starts only if its output is drained.
  auto core = makeCore(quick(), cap);
  int port = freePort();
  ASSERT_TRUE(core->Start(fake({{"lines", lines}, {"listenPort", port}}), port));
  ASSERT_TRUE(testing::eventually(
      [&] { return core->LogTail(cap).ends_with(printed.substr(printed.size() - 200)); }, 10s));
  withinCap();
  std::size_t newest = fs::file_size(dir / "xray.log");
  for (std::size_t n : {newest / 2, newest + 100, newest + fs::file_size(dir / "xray.log.1")})
    EXPECT_EQ(core->LogTail(n), printed.substr(printed.size() - n)) << n;
  core->Stop();

  // Its last words still make the summary, many moves of the file later.
  lines.push_back("2026/01/01 main: Failed to start: the last words");
  lines.push_back("exiting");
  auto failed = core->Start(fake({{"lines", lines}, {"exitAfterMs", 0}, {"exitCode", 1}}), freePort());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "core_failed: 2026/01/01 main: Failed to start: the last words");
  EXPECT_EQ(exits.next(), "core_failed: 2026/01/01 main: Failed to start: the last words");
  withinCap();

  // A new run starts a new log: nothing of the earlier one is left to read.
  port = freePort();
  ASSERT_TRUE(core->Start(fake({{"report", true}, {"listenPort", port}}), port));
  reportedPid();
  EXPECT_FALSE(fs::exists(dir / "xray.log.1"));
  EXPECT_TRUE(core->LogTail(cap).starts_with("argv: ")) << core->LogTail(cap);
}

TEST_F(CoreTest, CoreThatNeverListensIsKilledAtTheDeadline) {
  CoreTimings t = quick();
  t.readyTimeout = 300ms;
  auto core = makeCore(t);
  auto started = core->Start(fake({{"report", true}}), freePort());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "core_timeout");
  EXPECT_FALSE(core->Running());
  EXPECT_FALSE(processExists(reportedPid()));
  EXPECT_FALSE(exits.next(100ms));
}

TEST_F(CoreTest, AStartCalledOffStopsItsCoreWhileWaitingOrNeverStartsOne) {
  CoreTimings t = quick();
  t.readyTimeout = 10min;  // only the call-off can end this start
  auto core = makeCore(t);
  Context ctx;
  auto started = std::async(std::launch::async, [&] {
    return core->Start(fake({{"report", true}}), freePort(), ctx);
  });
  ASSERT_TRUE(testing::eventually([&] { return reportedPid() > 0; }, 10s));
  ctx.cancel();
  auto waited = started.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "canceled");
  EXPECT_FALSE(core->Running());
  EXPECT_FALSE(processExists(reportedPid()));

  // Already called off: no core at all.
  auto never = core->Start(fake({{"report", true}}), freePort(), ctx);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().text(), "canceled");
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(exits.next(100ms));
}

TEST_F(CoreTest, StopEndsACoreThatIgnoresTermination) {
  auto core = makeCore();
  auto before = std::chrono::steady_clock::now();
  core->Stop();  // idle: nothing to wait for
  int port = freePort();
  ASSERT_TRUE(core->Start(fake({{"report", true}, {"ignoreTerm", true}, {"listenPort", port}}), port));
  int pid = reportedPid();
  core->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, quick().stopWait);
  EXPECT_FALSE(processExists(pid));
}

TEST_F(CoreTest, StartReportsWhatKeepsTheCoreFromStarting) {
  ASSERT_TRUE(writeFileAtomic(dir / "plain", ""));
  auto started = Core({dir / "plain" / "core", files, quick()}).Start("{}", freePort());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), (dir / "plain" / "core").string() + ": Not a directory");

  auto core = makeCore();
  fs::create_directory(dir / "config.json");
  started = core->Start("{}", freePort());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), (dir / "config.json").string() + ": Is a directory");
  fs::remove(dir / "config.json");

  files[0].data = "#!/nonexistent/interpreter\n";
  started = makeCore()->Start("{}", freePort());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("core_start: ")) << started.error().text();
}

TEST_F(CoreTest, PrepareRewritesOnlyFilesThatDiffer) {
  auto core = makeCore();
  ASSERT_EQ(core->prepare().value(), dir);
  const CoreFileNames& names = coreFileNames();
  for (const EmbeddedFile& f : files) {
    EXPECT_EQ(readFile(dir / f.path).value(), f.data);
    EXPECT_EQ(fs::status(dir / f.path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << f.path;
  }

  // An unchanged file is left as it is; a changed one is replaced whole.
  auto inode = [&](std::string_view name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    return st.st_ino;
  };
  const ino_t executableBefore = inode(names.executable);
  ASSERT_TRUE(writeFileAtomic(dir / names.geosite, "sitez", fs::perms::owner_all));
  ASSERT_TRUE(core->prepare());
  EXPECT_EQ(readFile(dir / names.geosite).value(), "sites");
  EXPECT_EQ(inode(names.executable), executableBefore);

  // Something that is not a file standing in the way: the error names the file.
  fs::remove(dir / names.geosite);
  fs::create_directories(dir / names.geosite / "inside");
  auto prepared = core->prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "core_extract: " + (dir / names.geosite).string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(dir / names.geosite / "inside"));

  files.pop_back();
  prepared = makeCore()->prepare();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "core_extract: " + std::string(names.geosite) + ": not in this build");
}

TEST_F(CoreTest, LogTailKeepsTheLastBytesAsValidText) {
  auto core = makeCore();
  EXPECT_EQ(core->LogTail(100), "") << "no log yet";
  std::string fifty(45, 'a');
  fifty += "\xC3\xA9xyz";  // "é" cut in half by a tail of four bytes
  ASSERT_TRUE(writeFileAtomic(dir / "xray.log", fifty));
  EXPECT_EQ(core->LogTail(100), fifty);
  EXPECT_EQ(core->LogTail(5), "\xC3\xA9xyz");
  EXPECT_EQ(core->LogTail(4), "xyz");
}

}  // namespace
}  // namespace mirtal
