// The hub's hot paths: a snapshot with a full server list and inbox turned into JSON, one
// event reaching a page's open event stream, and a page's call while another process holds
// connections to the bridge. The client's cold start is measured in start_bench.cpp.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app.h"
#include "app/bridge.h"
#include "connection/servers.h"
#include "fakes/raw_connection.h"
#include "state/hub.h"
#include "util/json_text.h"
#include "util/jsonread.h"
#include "util/version.h"

namespace {

using namespace mirtal;
using nlohmann::json;
namespace fs = std::filesystem;

json serverEntry(int i) {
  return {{"id", "srv-" + std::to_string(i)}, {"name", "Сервер " + std::to_string(i)}, {"title", "Город"},
          {"code", "nl"}, {"flag", "🇳🇱"}, {"hint", "Подсказка к серверу"}, {"region", "europe"}};
}

// A hub holding a full server list and inbox, in a folder of its own.
class FullHub {
 public:
  FullHub() {
    json answer = {{"servers", json::array()}, {"server", "srv-0"}};
    for (int i = 0; i < 200; ++i) answer["servers"].push_back(serverEntry(i));
    ServerList(hub, nullptr, {}, Context()).apply(answer);
    std::vector<json> notices;
    for (int i = 20; i > 0; --i)
      notices.push_back({{"id", i}, {"title", "Новость"}, {"body", std::string(200, 'x')}, {"kind", "news"},
                         {"url", "https://mirtalvpn.com/n"}, {"created_at", "2026-12-15T10:00:00Z"}});
    // The inbox is filled by the service; here it is laid in directly.
    hub.update([&](State& state, stored&) { state.Notices = std::move(notices); });
  }
  ~FullHub() { fs::remove_all(dir); }

  fs::path dir = fs::temp_directory_path() / ("mirtal-bench-" + std::to_string(::getpid()));
  StateHub hub{SessionStore(dir), versionName()};
};

void BM_GetStateWith200ServersAnd20Notices(benchmark::State& st) {
  FullHub full;
  std::size_t bytes = 0;
  for (auto _ : st) {
    JsonText text = encodeState(full.hub.snapshot());
    bytes = text.text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetStateWith200ServersAnd20Notices)->Unit(benchmark::kMicrosecond);

// The yardstick beside it: the JSON library building the same document from the snapshot's
// values and writing it, as every snapshot cost before the lists were kept as text.
void BM_LibraryBuildsAndWritesTheSameSnapshot(benchmark::State& st) {
  FullHub full;
  State snapshot = full.hub.snapshot();
  State withoutLists = snapshot;
  withoutLists.Servers = {};
  withoutLists.Notices = {};
  const json smallFields = readJson(encodeState(withoutLists).text).value_or(json());
  for (auto _ : st) {
    json document = smallFields;
    document["servers"] = snapshot.Servers.items();
    document["notices"] = snapshot.Notices.items();
    benchmark::DoNotOptimize(document);
    std::string text = compactJson(document);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibraryBuildsAndWritesTheSameSnapshot)->Unit(benchmark::kMicrosecond);

// Trades the one-time code for the session cookie, as the window does.
std::string sessionCookie(const std::string& launchAddress) {
  auto pathStart = launchAddress.find('/', 7);
  httplib::Client client(launchAddress.substr(0, pathStart));
  auto res = client.Get(launchAddress.substr(pathStart).c_str());
  if (!res) return {};
  std::string cookie = res->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

void BM_EmitReachesAnOpenEventStream(benchmark::State& st) {
  auto bridge = Bridge::start(BridgeOptions{});
  if (!bridge) return st.SkipWithError(bridge.error().text().c_str());
  std::string origin = (*bridge)->origin();
  std::string cookie = sessionCookie((*bridge)->launchAddress());

  std::mutex mu;
  std::condition_variable cv;
  long frames = 0;
  std::atomic<bool> stop = false;
  std::jthread reader([&] {
    httplib::Client client(origin);
    client.set_read_timeout(std::chrono::seconds(5));
    client.Get("/bridge/events", httplib::Headers{{"Cookie", cookie}}, [&](const char* data, std::size_t size) {
      std::string_view chunk(data, size);
      long seen = 0;
      for (auto at = chunk.find("event: "); at != std::string_view::npos; at = chunk.find("event: ", at + 1)) ++seen;
      {
        std::lock_guard lock(mu);
        frames += seen;
      }
      cv.notify_all();
      return !stop.load();
    });
  });
  auto waitFor = [&](long count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return frames >= count; });
  };
  JsonText payload = toJsonText({{"phase", "connected"}, {"servers", json::array({serverEntry(1), serverEntry(2)})}});
  (*bridge)->emit("state", payload);
  if (!waitFor(1)) return st.SkipWithError("the event stream did not open");
  long expected = frames;
  for (auto _ : st) {
    (*bridge)->emit("state", payload);
    if (!waitFor(++expected)) return st.SkipWithError("an event was lost");
  }
  stop = true;
  (*bridge)->stop();
}
BENCHMARK(BM_EmitReachesAnOpenEventStream)->Unit(benchmark::kMicrosecond);

// Another process's connections to the bridge, each renewed as soon as the bridge lets it
// go: half say nothing, half send a head that never ends, a byte every 250 ms. Runs until it
// is killed, or for five minutes at most.
[[noreturn]] void holdConnections(int port, int count, int ready) {
  try {
    auto open = [&](int i) {
      auto connection = std::make_unique<mirtal::testing::RawConnection>(port);
      if (i % 2) connection->send("GET / HTTP/1.1\r\nX-Slow: ");
      return connection;
    };
    std::vector<std::unique_ptr<mirtal::testing::RawConnection>> held;
    for (int i = 0; i < count; ++i) held.push_back(open(i));
    (void)!write(ready, "r", 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < count; ++i) {
        if (held[i]->readUntilClosed(std::chrono::milliseconds(0))) held[i] = open(i);
        else if (i % 2) held[i]->send("a");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  } catch (...) {
  }
  _exit(0);
}

void BM_PageCallWhileAnotherProcessHoldsConnections(benchmark::State& st) {
  BridgeOptions options;
  options.methods = {{"Ping", [](const json&) -> Result<JsonText> { return toJsonText("pong"); }}};
  auto bridge = Bridge::start(std::move(options));
  if (!bridge) return st.SkipWithError(bridge.error().text().c_str());
  const std::string origin = (*bridge)->origin();
  const std::string cookie = sessionCookie((*bridge)->launchAddress());

  int ready[2];
  if (pipe(ready) != 0) return st.SkipWithError("no pipe");
  const pid_t holder = fork();
  if (holder == 0) holdConnections((*bridge)->port(), static_cast<int>(st.range(0)), ready[1]);
  close(ready[1]);
  char mark = 0;
  const bool holding = read(ready[0], &mark, 1) == 1;
  close(ready[0]);

  httplib::Client client(origin);
  client.set_read_timeout(std::chrono::seconds(60));
  for (auto _ : st) {
    if (!holding) {
      st.SkipWithError("the other process holds no connections");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    auto res = client.Post("/bridge/call", httplib::Headers{{"Cookie", cookie}, {"Origin", origin}},
                           R"({"method":"Ping","args":[]})", "application/json");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!res || res->status != 200) {
      st.SkipWithError("the page's call failed");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  (*bridge)->stop();
}
BENCHMARK(BM_PageCallWhileAnotherProcessHoldsConnections)
    ->Arg(0)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
