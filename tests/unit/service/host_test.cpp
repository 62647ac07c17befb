#include "service/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "fakes/act_as_linux.h"
#include "fakes/eventually.h"
#include "fakes/own_process.h"
#include "fakes/temp_folder.h"
#include "platform/machine.h"
#include "service/svcclient.h"
#include "util/version.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// A core whose start can be held until the test lets it go, or until it is called off.
class FakeCore : public HostedCore {
 public:
  Status start(const std::string& config, int socksPort, const Context& ctx) override {
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++starts_;
    maxConcurrentStarts = std::max(maxConcurrentStarts, ++activeStarts_);
    lastConfig = config;
    lastPort = socksPort;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || ctx.done(); });
    --activeStarts_;
    if (ctx.done()) return fail("canceled");
    if (!startError.empty()) return fail(startError);
    running_ = true;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    ++stops;
  }
  bool running() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::string logTail(std::size_t bytes) override { return "tail of " + std::to_string(bytes); }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void waitForStarts(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return starts_ >= count; });
  }

  std::string startError, lastConfig;
  int lastPort = 0, stops = 0, maxConcurrentStarts = 0;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false, running_ = false;
  int starts_ = 0, activeStarts_ = 0;
};

// Everything the service writes until it closes (a service that closes with the request partly
// unread resets the connection: that too ends it).
std::string readToEnd(PipeConnection& connection) {
  std::string answer;
  char buffer[4096];
  while (auto n = connection.readSome(buffer, sizeof buffer)) {
    if (*n == 0) break;
    answer.append(buffer, *n);
  }
  return answer;
}

Result<svcResponse> callHello(const std::string& pipe) {
  svcRequest hello;
  hello.Cmd = "hello";
  return svcCall(5s, hello, {.pipe = pipe, .connectLimit = 1s});
}

// What a client sees of a connection the service closes without reading it.
bool closedUnanswered(const Result<svcResponse>& call) {
  return !call && (call.error().text() == "service_timeout" || call.error().text() == "service_missing");
}

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override { core_.release(); }

  SvcCallOptions client() const { return {.pipe = pipe_, .connectLimit = 1s}; }
  Result<svcResponse> call(const std::string& cmd, std::string config = {}) {
    svcRequest request;
    request.Cmd = cmd;
    request.Config = std::move(config);
    request.SocksPort = cmd == "start" ? 10808 : 0;
    return svcCall(5s, request, client());
  }
  // Sends raw bytes and returns everything the service writes until it closes.
  std::string exchange(std::string_view bytes) { return exchangeWith(pipe_, bytes); }
  static std::string exchangeWith(const std::string& pipe, std::string_view bytes) {
    auto connection = pipeConnect(pipe, 1s);
    EXPECT_TRUE(connection);
    return exchangeOn(*connection, bytes);
  }
  static std::string exchangeOn(PipeConnection& connection, std::string_view bytes) {
    connection.setDeadline(PipeConnection::Clock::now() + 10s);
    EXPECT_TRUE(connection.writeAll(bytes));
    return readToEnd(connection);
  }
  static bool isHelloAnswer(const std::string& answer) {
    if (answer.empty() || answer.back() != '\n') return false;
    auto response = decodeResponse(answer.substr(0, answer.size() - 1));
    return response && response->OK && response->Version == versionName();
  }
  static std::string requestOfSize(std::size_t total) {
    std::string head = R"({"cmd":"hello","pad":")", tail = "\"}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  }

  testing::TempFolder folder_;
  std::string pipe_ = (folder_ / "mirtalvpn.sock").string();
  FakeCore core_;
  std::vector<std::string> unloaded_;
  mirtalService service_{
      core_,
      {.pipe = pipe_, .connectionDeadline = 30s, .unload = [this](const std::vector<std::string>& labels) {
         unloaded_ = labels;
         return UnloadOutcome{{"Happ.exe"}, {"zapret"}};
       }}};
};

TEST_F(ServiceHost, HelloIsAnsweredWithOneLineAndTheConnectionClosed) {
  std::string answer = exchange("{\"cmd\":\"hello\"}\n");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.find('\n'), answer.size() - 1);
  auto hello = decodeResponse(answer.substr(0, answer.size() - 1)).value();
  EXPECT_TRUE(hello.OK);
  EXPECT_EQ(hello.Version, versionName());
  EXPECT_EQ(hello.Code, versionCode());
  EXPECT_EQ(hello.Exe, executablePath().value().string());
  EXPECT_TRUE(serviceMatches(executablePath().value().string(), client()));
}

TEST_F(ServiceHost, RequestSizeLimitIncludesTheLineFeed) {
  EXPECT_NE(exchange(requestOfSize(kMaxRequestLine)), "");
  EXPECT_EQ(exchange(requestOfSize(kMaxRequestLine + 1)), "");
  // The client's view of the same: no answer.
  svcRequest big;
  big.Cmd = "hello";
  big.Path = std::string(kMaxRequestLine, 'x');
  EXPECT_EQ(svcCall(5s, big, client()).error().text(), "service_timeout");
}

TEST_F(ServiceHost, UnterminatedOrMalformedRequests) {
  EXPECT_EQ(exchange("{\"cmd\":\n"), "{\"ok\":false,\"error\":\"bad_request\"}\n");
  EXPECT_EQ(exchange("[\"hello\"]\n"), "{\"ok\":false,\"error\":\"bad_request\"}\n");
  // Deeper than any thread's stack could write out again, even in a debug build.
  std::string deep = std::string(1'500'000, '[') + std::string(1'500'000, ']');
  EXPECT_EQ(exchange("{\"cmd\":\"start\",\"config\":" + deep + "}\n"),
            "{\"ok\":false,\"error\":\"bad_request\"}\n");
  EXPECT_EQ(call("reboot").error().text(), "unknown_command");
  EXPECT_EQ(call("").error().text(), "unknown_command");
}

// Silent, or sending a request without its line feed: both get no answer.
TEST_F(ServiceHost, SilentOrUnterminatedClientIsDroppedAtTheDeadline) {
  std::string pipe = (folder_ / "short.sock").string();
  ServiceHostOptions options;
  options.pipe = pipe;
  options.connectionDeadline = 200ms;
  mirtalService shortLived(core_, options);
  ASSERT_TRUE(shortLived.start());
  for (std::string_view request : {"", "{\"cmd\":\"hello\"}"}) {
    auto connection = pipeConnect(pipe, 1s).value();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(exchangeOn(connection, request), "") << request;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST_F(ServiceHost, StartSanitizesTheConfiguration) {
  EXPECT_EQ(call("start").error().text(), "bad_config");
  EXPECT_EQ(call("start", "[1,2]").error().text(), "bad_config");

  ASSERT_TRUE(call("start", R"({"api":{},"inbounds":[{"protocol":"socks","listen":"0.0.0.0"}]})"));
  EXPECT_EQ(nlohmann::json::parse(core_.lastConfig),
            nlohmann::json::parse(
                R"({"log":{"loglevel":"warning"},"inbounds":[{"protocol":"socks","listen":"127.0.0.1"}]})"));
  EXPECT_EQ(core_.lastPort, 10808);
  EXPECT_TRUE(call("status")->Running);

  core_.startError = "core_failed: bind: address in use";
  EXPECT_EQ(call("start", "{}").error().text(), "core_failed: bind: address in use");
}

TEST_F(ServiceHost, StatusReportsTheLastUnexpectedExitUntilTheNextStart) {
  auto idle = call("status").value();
  EXPECT_FALSE(idle.Running);
  EXPECT_EQ(idle.Error, "");

  ASSERT_TRUE(call("start", "{}"));
  core_.stop();
  service_.coreExited(Error("core_exited: exit status 2 "));
  auto crashed = call("status").value();
  EXPECT_TRUE(crashed.OK);
  EXPECT_FALSE(crashed.Running);
  EXPECT_EQ(crashed.Error, "core_exited: exit status 2");

  ASSERT_TRUE(call("start", "{}"));
  EXPECT_EQ(call("status")->Error, "");
  EXPECT_TRUE(call("stop"));
  EXPECT_TRUE(call("stop"));  // nothing running: still fine
}

TEST_F(ServiceHost, StatusAndLogDoNotWaitForARunningStart) {
  core_.hold();
  auto start = std::async(std::launch::async, [&] { return call("start", "{}"); });
  core_.waitForStarts(1);

  EXPECT_EQ(call("log")->Log, "tail of 524288");
  EXPECT_FALSE(call("status")->Running);
  EXPECT_TRUE(call("hello"));

  core_.release();
  EXPECT_TRUE(start.get());
}

TEST_F(ServiceHost, ConcurrentStartsAreSerialised) {
  core_.hold();
  auto first = std::async(std::launch::async, [&] { return call("start", "{}"); });
  core_.waitForStarts(1);
  auto second = std::async(std::launch::async, [&] { return call("start", "{}"); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  core_.release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(core_.maxConcurrentStarts, 1);
}

TEST_F(ServiceHost, AStopCallsOffTheStartWaitingForItsCoreAndOvertakesTheQueuedOnes) {
  core_.hold();  // no start that begins gets its core ready
  auto first = std::async(std::launch::async, [&] { return call("start", "{}"); });
  core_.waitForStarts(1);
  std::vector<std::future<Result<svcResponse>>> queued;
  for (int i = 0; i < 3; ++i)
    queued.push_back(std::async(std::launch::async, [&] { return call("start", "{}"); }));

  // Answered while the core still holds any start that begins.
  EXPECT_TRUE(call("stop"));
  EXPECT_EQ(first.get().error().text(), "core_canceled");
  EXPECT_FALSE(call("status")->Running);
  // Starts that came before the stop never begin; one that came after it is a new request.
  core_.release();
  for (auto& start : queued) {
    auto answer = start.get();
    EXPECT_TRUE(answer || answer.error().text() == "core_canceled") << answer.error().text();
  }
  EXPECT_EQ(core_.maxConcurrentStarts, 1);
}

TEST_F(ServiceHost, ShutdownCallsOffAStartWaitingForItsCore) {
  core_.hold();
  auto start = std::async(std::launch::async, [&] { return call("start", "{}"); });
  core_.waitForStarts(1);
  service_.shutdown();
  EXPECT_FALSE(core_.running());
  EXPECT_FALSE(start.get());
}

TEST_F(ServiceHost, UnloadAndUpdate) {
  svcRequest unload;
  unload.Cmd = "unload";
  unload.Names = {"zapret", "Happ"};
  auto answer = svcCall(5s, unload, client()).value();
  EXPECT_EQ(unloaded_, unload.Names);
  EXPECT_EQ(answer.Killed, std::vector<std::string>{"Happ.exe"});
  EXPECT_EQ(answer.Failed, std::vector<std::string>{"zapret"});

  EXPECT_EQ(call("update").error().text(), "update_unavailable");
}

TEST(ServiceHostUpdate, AnswersFirstAndAsksForARestartAMomentLater) {
  testing::TempFolder folder;
  std::string pipe = (folder / "mirtalvpn.sock").string();
  FakeCore core;
  std::string verdict = "update_hash";
  std::vector<std::string> applied;
  std::atomic<int> restarts = 0;
  mirtalService service(core, {.pipe = pipe,
                               .applyUpdate =
                                   [&](const std::string& path) {
                                     applied.push_back(path);
                                     return verdict.empty() ? Status() : Status(fail(verdict));
                                   },
                               .requestRestart = [&] { ++restarts; },
                               .restartDelay = 300ms});
  ASSERT_TRUE(service.start());
  svcRequest update;
  update.Cmd = "update";
  update.Path = "/var/tmp/mirtalvpn-0.6.13";
  auto call = [&] { return svcCall(5s, update, {.pipe = pipe, .connectLimit = 1s}); };

  // A file that fails verification: its code, and the service goes on as it was.
  auto refused = call();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "update_hash");
  EXPECT_EQ(applied, std::vector<std::string>{update.Path});

  verdict.clear();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(call());
  EXPECT_EQ(restarts, 0) << "the answer comes before the restart";
  EXPECT_TRUE(testing::eventually([&] { return restarts > 0; }, 5s));
  EXPECT_EQ(restarts, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);

  // A restart still pending when the service stops is dropped with it.
  EXPECT_TRUE(call());
  service.shutdown();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(restarts, 1);
}

TEST_F(ServiceHost, OneAccountHoldsAtMostItsShareOfConnections) {
  std::string pipe = (folder_ / "capped.sock").string();
  mirtalService capped(core_, {.pipe = pipe, .maxConnectionsPerPeer = 2});
  ASSERT_TRUE(capped.start());
  const std::string hello = "{\"cmd\":\"hello\"}\n";

  // Accepted in order: the two idle connections hold the account's places before the others come.
  auto first = pipeConnect(pipe, 1s).value();
  auto second = pipeConnect(pipe, 1s).value();
  EXPECT_EQ(exchangeWith(pipe, hello), "");
  EXPECT_TRUE(closedUnanswered(callHello(pipe)));

  // The first ones are still answered, and once they have ended the account is served again.
  EXPECT_TRUE(isHelloAnswer(exchangeOn(first, hello)));
  EXPECT_TRUE(isHelloAnswer(exchangeOn(second, hello)));
  EXPECT_TRUE(callHello(pipe));
  EXPECT_TRUE(callHello(pipe));
}

using testing::expectInOwnProcess;

// A client that came while the service had no descriptor left is answered once some are free.
std::string serveAfterRunningOutOfDescriptors() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";

  testing::TempFolder folder;
  std::string pipe = (folder / "mirtalvpn.sock").string();
  FakeCore core;
  mirtalService service(core, {.pipe = pipe});
  if (!service.start()) return "the service did not start";

  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  if (errno != EMFILE || held.empty()) return "descriptors did not run out";
  ::close(held.back());
  held.pop_back();

  // The client takes the last descriptor, so the service has none to accept it with.
  auto waiting = pipeConnect(pipe, 1s);
  if (!waiting) return "connect failed: " + waiting.error().text();
  waiting->setDeadline(PipeConnection::Clock::now() + 300ms);
  if (!waiting->writeAll("{\"cmd\":\"hello\"}\n")) return "write failed";
  char byte;
  if (auto early = waiting->readSome(&byte, 1); early || early.error().text() != "timeout")
    return "answered or closed without a descriptor to spare";

  for (int fd : held) ::close(fd);
  waiting->setDeadline(PipeConnection::Clock::now() + 10s);
  std::string answer = readToEnd(*waiting);
  if (answer.find("\"ok\":true") == std::string::npos) return "the waiting client got \"" + answer + "\"";
  if (!callHello(pipe)) return "a later hello was not answered";
  return "";
}

// A service on a fake core whose socket other accounts can reach: its folder may be passed
// through by anyone (kept in root's group, nobody is judged by the group's bits).
struct ServiceOthersReach {
  ServiceOthersReach() {
    std::filesystem::permissions(folder.path(),
                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  testing::TempFolder folder;
  std::string pipe = (folder / "mirtalvpn.sock").string();
  FakeCore core;
  mirtalService service{core, {.pipe = pipe}};
};

// A connection that gets no thread is closed unanswered, and the next one is served. Root has
// no thread limit, so a root run does this part as nobody, keeping the way back.
std::string serveWhenNoThreadCanStart() {
  ServiceOthersReach reached;
  if (!reached.service.start()) return "the service did not start";
  const std::string& pipe = reached.pipe;

  bool root = ::geteuid() == 0;
  if (root && ::setresuid(65534, 65534, 0) != 0) return "could not act as nobody";
  rlimit limit{};
  ::getrlimit(RLIMIT_NPROC, &limit);
  rlimit none = limit;
  none.rlim_cur = 0;
  bool limited = ::setrlimit(RLIMIT_NPROC, &none) == 0;
  auto refused = callHello(pipe);
  ::setrlimit(RLIMIT_NPROC, &limit);
  auto answered = callHello(pipe);
  if (root && ::setresuid(0, 0, 0) != 0) return "could not return to root";
  if (!limited) return "setrlimit failed";

  if (!closedUnanswered(refused)) return "not closed unanswered without a thread";
  if (!answered) return "the next call got " + answered.error().text();
  return "";
}

// Not in the ASan + UBSan run: the checker reads an object's type through a pipe of its own, and
// with no descriptor left it reports sound objects as having an invalid vptr.
TEST(ServiceHostDeathTest, DescriptorShortageNeverEndsTheEndpoint) {
  expectInOwnProcess(serveAfterRunningOutOfDescriptors);
}

TEST(ServiceHostDeathTest, ThreadShortageNeverEndsTheEndpoint) { expectInOwnProcess(serveWhenNoThreadCanStart); }

std::string askFor(const std::string& pipe, const std::string& cmd) {
  auto answer = svcCall(5s, svcCommand(cmd), {.pipe = pipe, .connectLimit = 1s});
  return answer ? "ok" : answer.error().text();
}

// Only the account whose start ran the core, and the service's own, read the core's log (it
// names every address the user visited); any account may stop the core.
std::string logGoesToTheCoresOwnerOnly() {
  ServiceOthersReach reached;
  if (!reached.service.start()) return "the service did not start";
  const std::string& pipe = reached.pipe;
  FakeCore& core = reached.core;
  ServiceCore client({.call = {.pipe = pipe, .connectLimit = 1s}});
  constexpr uid_t nobody = 65534;

  std::vector<std::pair<std::string, std::string>> seen;  // what was asked, what came back
  auto ask = [&](const std::string& who, const std::string& cmd) {
    seen.emplace_back(who + " " + cmd, askFor(pipe, cmd));
  };
  ask("root, no core yet:", "log");
  if (!testing::actAs(nobody)) return "could not act as nobody";
  ask("nobody, no core yet:", "log");
  svcRequest start = svcCommand("start");
  start.Config = "{}";
  seen.emplace_back("nobody starts:",
                    svcCall(5s, start, {.pipe = pipe, .connectLimit = 1s}) ? "ok" : "failed");
  ask("nobody, its core:", "log");
  seen.emplace_back("nobody's client, its core:", client.LogTail(8));
  if (!testing::actAs(0)) return "could not return to root";
  seen.emplace_back("root starts:", svcCall(5s, start, {.pipe = pipe, .connectLimit = 1s}) ? "ok" : "failed");
  ask("root, its core:", "log");
  if (!testing::actAs(nobody)) return "could not act as nobody";
  ask("nobody, root's core:", "log");
  seen.emplace_back("nobody's client, root's core:", client.LogTail(8));
  ask("nobody, root's core:", "stop");
  if (!testing::actAs(0)) return "could not return to root";

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"root, no core yet: log", "ok"},
      {"nobody, no core yet: log", "not_owner"},
      {"nobody starts:", "ok"},
      {"nobody, its core: log", "ok"},
      {"nobody's client, its core:", "f 524288"},
      {"root starts:", "ok"},
      {"root, its core: log", "ok"},
      {"nobody, root's core: log", "not_owner"},
      {"nobody's client, root's core:", ""},
      {"nobody, root's core: stop", "ok"},
  };
  if (seen == expected && !core.running()) return "";
  std::string wrong;
  for (const auto& [asked, answer] : seen) wrong += asked + " -> " + answer + "\n";
  return wrong;
}

TEST(ServiceHostDeathTest, LogGoesToTheCoresOwnerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  expectInOwnProcess(logGoesToTheCoresOwnerOnly);
}

TEST_F(ServiceHost, ShutdownStopsTheCoreAndEndsOpenConnections) {
  ASSERT_TRUE(call("start", "{}"));
  auto idle = pipeConnect(pipe_, 1s).value();  // connected, never sends
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  service_.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(core_.running());
  EXPECT_EQ(call("hello").error().text(), "service_missing");
}

}  // namespace
}  // namespace mirtal
