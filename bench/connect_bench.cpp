// A proxy-mode connection on loopback, from the attempt's start to "connected", beside its bare
// cost measured in the same run: starting the core until its port answers plus one exit probe
// through it. The connect's counters are the mean of its timing table, so the difference
// shows where it goes.
#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "conflicts/sheet.h"
#include "connection/connection.h"
#include "connection/core_config.h"
#include "core/core.h"
#include "devservice/fake_service.h"
#include "fakes/fake_values.h"
#include "fakes/temp_folder.h"
#include "fakes/v2ray_node.h"
#include "service/svcclient.h"

namespace mirtal {
namespace {

// The fake service whose configurations lead to a real v2ray node on this machine, and an API
// client signed in to it.
struct Loopback {
  static std::unique_ptr<Loopback> start() {
    auto made = std::make_unique<Loopback>();
    made->node = testing::V2rayNode::start(made->dir.path() / "node");
    if (!made->node) return nullptr;
    devservice::FakeServiceOptions options;
    options.backend.node = devservice::Node{"127.0.0.1", made->node->port(), testing::V2rayNode::kUuid};
    auto service = devservice::FakeService::start(options);
    if (!service) return nullptr;
    made->service = std::move(*service);
    APISettings settings = builtInAPISettings();
    settings.origins = made->service->origins();
    settings.caFile = made->service->caFile();
    made->api = std::make_shared<const API>(settings, DeviceIdentity{"0123456789abcdef0123456789abcdef", "bench"});
    Reply login = made->api->Login(Context(), "demo@example.com", "demo-pass-2026");
    if (!login) return nullptr;
    made->token = (*login.table)["token"].get<std::string>();
    return made;
  }

  testing::TempFolder dir;
  std::optional<testing::V2rayNode> node;
  std::unique_ptr<devservice::FakeService> service;
  std::shared_ptr<const API> api;
  std::string token;
};

void ProxyConnect(benchmark::State& state) {
  auto loopback = Loopback::start();
  if (!loopback) return state.SkipWithError("no v2ray node or fake service");
  StateHub hub(SessionStore(loopback->dir.path() / "data"), "bench");
  hub.updateAndSave([&](State&, stored& record) { record.Token = loopback->token; });
  ServerList servers(hub, loopback->api, {}, Context());
  ConflictSheet sheet;
  Core own({.dir = loopback->dir.path() / "core"});
  ServiceCore service(ServiceCoreOptions{.call = {.pipe = (loopback->dir.path() / "nobody.sock").string()}});
  testing::FakeValueStore values;
  SystemProxy proxy(values, loopback->dir.path() / "proxy-backup.json");
  Connection connection(hub, loopback->api, servers, sheet,
                        CoreRunners{.own = own,
                                    .ownHasFolder = false,
                                    .service = service,
                                    .elevated = [] { return false; },
                                    .ensureService = [](bool) { return false; },
                                    .serviceRepairable = [] { return false; }},
                        &proxy, ConnectionLinks{.scan = [] { return std::vector<Conflict>{}; }, .showWindow = [] {}});

  std::map<std::string, double> steps;
  for (auto _ : state) {
    std::string code = connection.connect("proxy", false);
    state.PauseTiming();
    if (!code.empty() || hub.snapshot().Phase != "connected") {
      state.SkipWithError(("not connected: " + code).c_str());
      break;
    }
    for (const auto& [step, millis] : connection.diagnostics().timings) steps[step] += static_cast<double>(millis);
    connection.stopConnection(nullptr, "");
    state.ResumeTiming();
  }
  for (const auto& [step, total] : steps)
    state.counters[step] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(ProxyConnect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// What a connection cannot do without: the core started on the same adapted configuration
// until its port answers, and one exit probe through its local proxy.
void BareCoreAndProbe(benchmark::State& state) {
  auto loopback = Loopback::start();
  if (!loopback) return state.SkipWithError("no v2ray node or fake service");
  Reply served = loopback->api->Xray(Context(), loopback->token, "");
  if (!served) return state.SkipWithError("no configuration");
  auto built = coreConfig(nlohmann::ordered_json::parse((*served.table)["config"].dump()), "proxy");
  if (!built) return state.SkipWithError(built.error().text().c_str());
  int socksPort = 10808;
  for (const auto& inbound : built->config["inbounds"])
    if (inbound.value("protocol", "") == "socks") socksPort = inbound["port"].get<int>();
  Core core({.dir = loopback->dir.path() / "core"});
  std::string text = built->config.dump();
  for (auto _ : state) {
    auto started = core.Start(text, socksPort);
    auto exit = started ? probe(Context(), ProbeService{loopback->api->origins(), 0, loopback->api->settings().caFile}, built->proxyAddress,
                                std::chrono::seconds(20), std::nullopt)
                        : Result<nlohmann::json>(std::unexpected(started.error()));
    state.PauseTiming();
    core.Stop();
    if (!exit) {
      state.SkipWithError(exit.error().text().c_str());
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BareCoreAndProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
}  // namespace mirtal

BENCHMARK_MAIN();
