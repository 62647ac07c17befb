// The core's start until its SOCKS port accepts, and the adaptation of a served configuration.
//
// CoreStart/poll:300 uses the runner's own pauses (10 ms, doubling up to 300 ms), so it shows
// what a user waits for; CoreStart/poll:1 polls every millisecond and so shows the core's own
// start (launcher, v2ray, its listener) plus writing the configuration. V2rayListens is Debian's v2ray alone, started
// directly and polled every millisecond: the floor that the runner's start is measured against.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "connection/core_config.h"
#include "core/core.h"
#include "platform/file_io.h"
#include "platform/local_port.h"
#include "platform/process.h"

namespace mirtal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirtal-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A socks inbound on the port and a direct outbound: the least a core starts on.
std::string socksConfig(int port) {
  return json{
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", {{{"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", port}}}},
      {"outbounds", {{{"protocol", "freedom"}}}},
  }
      .dump();
}

void CoreStart(benchmark::State& state) {
  TempDir dir;
  CoreTimings timings;
  timings.pollPause = std::chrono::milliseconds(state.range(0));
  Core core({.dir = dir.path(), .timings = timings});
  int port = listenLoopbackOnce(0).value();
  std::string config = socksConfig(port);
  for (auto _ : state) {
    auto started = core.Start(config, port);
    state.PauseTiming();
    if (!started) state.SkipWithError(started.error().text().c_str());
    core.Stop();
    state.ResumeTiming();
    if (!started) break;
  }
}
BENCHMARK(CoreStart)
    ->ArgName("poll")
    ->Arg(300)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

void V2rayListens(benchmark::State& state) {
  TempDir dir;
  int port = listenLoopbackOnce(0).value();
  fs::path config = dir.path() / "config.json";
  if (!writeFileAtomic(config, socksConfig(port)))
    return state.SkipWithError("cannot write the configuration");
  for (auto _ : state) {
    auto v2ray = Process::start({"/usr/bin/v2ray", {"-config", config.string()}, {}, dir.path(), {}});
    if (!v2ray) return state.SkipWithError(v2ray.error().text().c_str());
    while (!loopbackAccepts(port, std::chrono::milliseconds(100)))
      if (v2ray->waitFor(std::chrono::milliseconds(1))) return state.SkipWithError("v2ray ended");
    state.PauseTiming();
    v2ray->kill();
    v2ray->wait();
    state.ResumeTiming();
  }
}
BENCHMARK(V2rayListens)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Comparing the three embedded files with what is on disk, as every start does.
void CorePrepare(benchmark::State& state) {
  TempDir dir;
  Core core({.dir = dir.path()});
  (void)core.prepare();
  for (auto _ : state) benchmark::DoNotOptimize(core.prepare());
}
BENCHMARK(CorePrepare)->Unit(benchmark::kMillisecond);

// A served configuration of the size the service sends: a balancer over many nodes, a
// routing table with domain lists, DNS and the health check.
json servedConfig() {
  json outbounds = json::array();
  json selector = json::array();
  for (int i = 0; i < 40; ++i) {
    std::string tag = "node-" + std::to_string(i);
    selector.push_back(tag);
    outbounds.push_back({
        {"tag", tag},
        {"protocol", "vless"},
        {"settings",
         {{"vnext",
           {{{"address", "node" + std::to_string(i) + ".example.net"},
             {"port", 443},
             {"users",
              {{{"id", "2b1c4a52-8f0e-4d8c-9a2e-6f4b5f2d9c1" + std::to_string(i % 10)},
                {"encryption", "none"},
                {"flow", "xtls-rprx-vision"}}}}}}}}},
        {"streamSettings",
         {{"network", "tcp"},
          {"security", "reality"},
          {"realitySettings",
           {{"serverName", "www.example.com"},
            {"fingerprint", "chrome"},
            {"publicKey", std::string(43, 'k')},
            {"shortId", "0123abcd"}}}}},
    });
  }
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  json rules = json::array();
  for (int i = 0; i < 60; ++i)
    rules.push_back({{"type", "field"},
                     {"inboundTag", {"tun-in", "socks-in"}},
                     {"domain",
                      {"geosite:category-ru", "domain:site" + std::to_string(i) + ".ru",
                       "full:api.example" + std::to_string(i) + ".com"}},
                     {"outboundTag", i % 3 == 0 ? "block" : "direct"}});
  rules.push_back({{"type", "field"}, {"inboundTag", {"tun-in", "socks-in"}}, {"balancerTag", "nodes"}});
  return {
      {"log", {{"loglevel", "warning"}}},
      {"dns",
       {{"servers",
         {"1.1.1.1", "8.8.8.8", {{"address", "77.88.8.8"}, {"domains", {"geosite:category-ru"}}}}}}},
      {"inbounds",
       {{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "xray0"}, {"MTU", 1500}}}},
        {{"tag", "socks-in"},
         {"protocol", "socks"},
         {"listen", "127.0.0.1"},
         {"port", 10808},
         {"settings", {{"udp", true}}}}}},
      {"outbounds", outbounds},
      {"routing",
       {{"domainStrategy", "IPIfNonMatch"},
        {"rules", rules},
        {"balancers", {{{"tag", "nodes"}, {"selector", selector}}}}}},
      {"burstObservatory",
       {{"subjectSelector", selector},
        {"pingConfig",
         {{"destination", "https://www.google.com/generate_204"}, {"interval", "1m"}, {"timeout", "2s"}}}}},
  };
}

void CoreConfigBuild(benchmark::State& state) {
  const json served = servedConfig();
  const char* mode = state.range(0) ? "proxy" : "tun";
  state.SetLabel(mode + std::string(", ") + std::to_string(served.dump().size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(coreConfig(served, mode));
}
BENCHMARK(CoreConfigBuild)->ArgName("proxy")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirtal

BENCHMARK_MAIN();
