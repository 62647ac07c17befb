// The desktop client as a user starts it, headless, against the fake service, signed in or
// not: the time from spawning the executable to the first snapshot it serves over the bridge
// (and the processor time the client spent until then), and its memory once it has settled (resident and proportional, from /proc/PID/smaps_rollup).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "devservice/fake_service.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using namespace mirtal;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(30);

// A fresh home for the client: its folders, its instance lock and a service socket that
// nobody serves, and the fake service as its API.
class ClientHome {
 public:
  explicit ClientHome(const devservice::FakeService& service)
      : root_(fs::temp_directory_path() / ("mirtal-start-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    std::string origins;
    for (const auto& origin : service.origins()) origins += (origins.empty() ? "" : ",") + origin;
    variables_ = {{"HOME", root_.string()},
                  {"XDG_CONFIG_HOME", (root_ / "config").string()},
                  {"XDG_CACHE_HOME", (root_ / "cache").string()},
                  {"XDG_DATA_HOME", (root_ / "data").string()},
                  {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                  {"MIRTAL_SHELL", "headless"},
                  {"MIRTAL_UI_URL_FILE", urlFile().string()},
                  {"MIRTAL_API_ORIGINS", origins},
                  {"MIRTAL_CA_FILE", service.caFile().string()},
                  {"MIRTAL_PIPE", (root_ / "run" / "service.sock").string()}};
  }
  ~ClientHome() { fs::remove_all(root_); }
  ClientHome(const ClientHome&) = delete;
  ClientHome& operator=(const ClientHome&) = delete;

  fs::path urlFile() const { return root_ / "ui-url"; }
  const std::vector<std::pair<std::string, std::string>>& variables() const { return variables_; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

// One run of the client and the page's session with its bridge.
class ClientRun {
 public:
  explicit ClientRun(const ClientHome& home) : urlFile_(home.urlFile()) {
    fs::remove(urlFile_);
    const fs::path exe = fs::canonical("/proc/self/exe").parent_path().parent_path() / "mirtalvpn";
    if (auto started = Process::start({exe, {}, home.variables(), {}, {}})) process_ = std::move(*started);
  }
  ~ClientRun() {
    if (!process_) return;
    process_->terminate();
    process_->wait();
  }
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;

  int pid() const { return process_ ? process_->pid() : -1; }

  // The processor time the client's running threads have had so far: unlike the wall clock,
  // it does not grow with the load of a shared machine.
  double cpuMilliseconds() const {
    double nanoseconds = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      double onCpu = 0;
      if (in >> onCpu) nanoseconds += onCpu;
    }
    return nanoseconds / 1e6;
  }

  // Waits for the page's address, then trades its code for the session cookie.
  bool openSession() {
    if (!process_) return false;
    std::string address;
    const auto deadline = Clock::now() + kPatience;
    while (address.empty() && Clock::now() < deadline) {
      // The client writes the file whole (through a rename): any text is the full address.
      if (auto text = readFile(urlFile_); text && !trimSpace(*text).empty())
        address = std::string(trimSpace(*text));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (address.empty()) return false;
    origin_ = address.substr(0, address.find('/', 7));
    client_ = std::make_unique<httplib::Client>(origin_);
    client_->set_read_timeout(kPatience);
    auto traded = client_->Get(address.substr(origin_.size()));
    if (!traded) return false;
    const std::string setCookie = traded->get_header_value("Set-Cookie");
    cookie_ = setCookie.substr(0, setCookie.find(';'));
    return !cookie_.empty();
  }

  // A bound method's result; nullopt when the call failed.
  std::optional<json> call(const std::string& method, const json& args = json::array()) {
    auto answer = client_->Post("/bridge/call", httplib::Headers{{"Cookie", cookie_}, {"Origin", origin_}},
                                json({{"method", method}, {"args", args}}).dump(), "application/json");
    if (!answer || answer->status != 200) return std::nullopt;
    auto body = json::parse(answer->body, nullptr, false);
    if (!body.is_object() || !body.contains("result")) return std::nullopt;
    return body["result"];
  }

  // Waits until the snapshot satisfies `done`.
  template <class Done>
  bool waitForState(Done done) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      if (auto state = call("GetState"); state && done(*state)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  fs::path urlFile_;
  std::optional<Process> process_;
  std::string origin_;
  std::string cookie_;
  std::unique_ptr<httplib::Client> client_;
};

struct Memory {
  long rssKb = 0;
  long pssKb = 0;
};

std::optional<Memory> memoryOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  std::string name;
  long kb = 0;
  std::string unit;
  std::string skipped;
  std::getline(in, skipped);  // the address range the rollup covers
  while (in >> name >> kb >> unit) {
    if (name == "Rss:") memory.rssKb = kb;
    if (name == "Pss:") memory.pssKb = kb;
  }
  if (memory.rssKb == 0) return std::nullopt;
  return memory;
}

// The memory once it has stopped changing: the same resident size over a second of samples.
std::optional<Memory> settledMemory(int pid) {
  std::optional<Memory> last;
  int steady = 0;
  const auto deadline = Clock::now() + kPatience;
  while (steady < 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = memoryOf(pid);
    if (!now) return std::nullopt;
    steady = last && last->rssKb == now->rssKb ? steady + 1 : 0;
    last = now;
  }
  return last;
}

bool signedInWithServers(const json& state) {
  return state.value("logged_in", false) && state.contains("servers") && state["servers"].is_array() &&
         !state["servers"].empty();
}

// The fake service and a home whose client is signed in or not.
struct Scene {
  std::unique_ptr<devservice::FakeService> service;
  std::unique_ptr<ClientHome> home;
  std::string error;

  explicit Scene(bool signedIn) {
    auto started = devservice::FakeService::start();
    if (!started) {
      error = started.error().text();
      return;
    }
    service = std::move(*started);
    home = std::make_unique<ClientHome>(*service);
    if (!signedIn) return;
    ClientRun first(*home);
    if (!first.openSession()) {
      error = "the client gave no address";
      return;
    }
    auto reply = first.call("LoginPassword", json::array({"demo@example.com", "demo-pass-2026"}));
    if (!reply || *reply != "" || !first.waitForState(signedInWithServers)) error = "the sign-in failed";
  }
};

void BM_HeadlessStartToFirstSnapshot(benchmark::State& st) {
  Scene scene(st.range(0) != 0);
  if (!scene.error.empty()) return st.SkipWithError(scene.error.c_str());
  for (auto _ : st) {
    const auto started = Clock::now();
    ClientRun run(*scene.home);
    if (!run.openSession() || !run.call("GetState")) return st.SkipWithError("no snapshot from the client");
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    st.counters["client_cpu_ms"] = run.cpuMilliseconds();
  }
}
BENCHMARK(BM_HeadlessStartToFirstSnapshot)
    ->ArgName("signed_in")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Idle, after start-up has run to its end (and, signed in, the server list has come).
void BM_HeadlessIdleMemory(benchmark::State& st) {
  const bool signedIn = st.range(0) != 0;
  Scene scene(signedIn);
  if (!scene.error.empty()) return st.SkipWithError(scene.error.c_str());
  for (auto _ : st) {
    ClientRun run(*scene.home);
    if (!run.openSession()) return st.SkipWithError("the client gave no address");
    const bool ready = run.waitForState([signedIn](const json& state) {
      return state.value("ready", false) && (!signedIn || signedInWithServers(state));
    });
    if (!ready) return st.SkipWithError("the client never became ready");
    auto memory = settledMemory(run.pid());
    if (!memory) return st.SkipWithError("the client's memory cannot be read");
    st.counters["rss_kb"] = static_cast<double>(memory->rssKb);
    st.counters["pss_kb"] = static_cast<double>(memory->pssKb);
  }
}
BENCHMARK(BM_HeadlessIdleMemory)
    ->ArgName("signed_in")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
