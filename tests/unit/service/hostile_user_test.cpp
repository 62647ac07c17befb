// The privileged service as it runs for real (this build's executable in the service role,
// installed under /opt, with the real core) against a local user who means it harm: the test
// process acts as nobody for that user's part and returns to root for the administrator's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "fakes/act_as_linux.h"
#include "fakes/eventually.h"
#include "fakes/own_process.h"
#include "fakes/process_scan.h"
#include "fakes/service_copy.h"
#include "platform/local_port.h"
#include "service/execute.h"
#include "service/host.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string answerOf(const Result<svcResponse>& call) { return call ? "ok" : call.error().text(); }

// Writes the line on a connection of its own and reads the one line that comes back.
std::string exchangeLine(PipeConnection& connection, const std::string& line) {
  connection.setDeadline(PipeConnection::Clock::now() + 10min);
  if (!connection.writeAll(line)) return "unwritten";
  PipeLine answer = readLine(connection, kMaxRequestLine);
  if (!answer.ended) return "unanswered";
  auto response = decodeResponse(answer.text);
  return !response ? "undecodable" : response->OK ? "ok" : response->Error;
}

// A "start" line of the largest size, which the sanitizer refuses. It is mostly white space,
// quick to read even in a debug build; bench/service_bench.cpp measures the memory that the
// costliest such lines take.
std::string largestRequest() {
  std::string head = R"({"cmd":"start","config":[)", tail = "]}\n";
  return head + std::string(kMaxRequestLine - head.size() - tail.size(), ' ') + tail;
}

// A start whose core runs but never opens the SOCKS port it is asked to wait for.
std::string neverReadyStart() {
  int listening = listenLoopbackOnce(0).value(), waitedFor = listenLoopbackOnce(0).value();
  nlohmann::json config = {
      {"inbounds", {{{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", listening}}}},
      {"outbounds", {{{"protocol", "freedom"}}}},
  };
  return nlohmann::json{{"cmd", "start"}, {"config", config}, {"socks_port", waitedFor}}.dump() + "\n";
}

// Answers to the same line sent at once on kMaxConnectionsPerPeer connections opened now, as
// the account the process acts as.
std::vector<std::future<std::string>> sendOnEveryConnection(const fs::path& pipe, const std::string& line) {
  std::vector<std::future<std::string>> answers;
  for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i) {
    auto connection = pipeConnect(pipe.string(), 5s);
    if (!connection) break;
    answers.push_back(std::async(std::launch::async, [line, held = std::move(*connection)]() mutable {
      return exchangeLine(held, line);
    }));
  }
  return answers;
}

std::string hostileUser() {
  testing::TempFolder program("/opt"), sockets;
  // nobody stays in root's group, so the group's bits are the ones that let it in.
  fs::permissions(sockets.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  testing::ServiceCopy service(program.path(), sockets / "control.sock");
  const fs::path coreDir = serviceCoreDir(service.exe());
  if (!service.hello(20s)) return "the service did not answer";
  auto ask = [&](const std::string& cmd, std::chrono::milliseconds limit) {
    return answerOf(svcCall(limit, svcCommand(cmd), service.call()));
  };

  std::string wrong;
  auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) wrong += what + ": " + got + " instead of " + want + "\n";
  };
  if (!testing::actAs(kNobody)) return "could not act as nobody";

  // Nesting deeper than any thread's stack could write out again, even in a debug build.
  if (auto deep = pipeConnect(service.pipe().string(), 5s)) {
    std::string levels(1'500'000, '[');
    expect("deep nesting", exchangeLine(*deep, R"({"cmd":"start","config":)" + levels + "}\n"),
           "bad_request");
  } else {
    return "nobody cannot connect";
  }

  // As many of the largest requests at once as the account may send: each is answered.
  for (auto& answer : sendOnEveryConnection(service.pipe(), largestRequest()))
    expect("a largest request", answer.get(), "bad_config");

  // Starts whose core never becomes ready, one under way and the rest queued behind it.
  auto starts = sendOnEveryConnection(service.pipe(), neverReadyStart());
  if (starts.size() != kMaxConnectionsPerPeer) wrong += "nobody could not open every connection\n";
  if (!testing::eventually([&] { return !testing::processesNaming(coreDir.string()).empty(); }, 30s))
    wrong += "no core was started\n";
  if (!testing::actAs(0)) return "could not return to root";

  // The administrator is still served at once, and its stop comes within its own limit.
  expect("root's hello", ask("hello", svcLimit::hello), "ok");
  expect("root reading nobody's core's log", ask("log", svcLimit::log), "ok");
  expect("root's stop", ask("stop", svcLimit::stop), "ok");
  // A start the stop overtook is called off; one the service read only after the stop is a new
  // request of its own, whose core never gets ready.
  for (auto& start : starts) {
    std::string answer = start.get();
    if (answer != "core_canceled" && answer != "core_timeout") wrong += "a start answered " + answer + "\n";
  }
  expect("a core left running", std::to_string(testing::processesNaming(coreDir.string()).size()), "0");
  if (!testing::actAs(kNobody)) return "could not act as nobody";
  expect("nobody's hello at the end", ask("hello", svcLimit::hello), "ok");
  if (!testing::actAs(0)) return "could not return to root";
  return wrong;
}

TEST(ServiceHostileUserDeathTest, DeepLargeAndNeverReadyRequestsLeaveTheAdministratorServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs only from /opt, and nobody's part needs root";
  testing::expectInOwnProcess(hostileUser);
}

}  // namespace
}  // namespace mirtal
