// One API request to the local fake service over HTTPS, with the connection kept between
// requests and with a fresh connection (and so a full TLS set-up) for every request.
#include <benchmark/benchmark.h>

#include <memory>

#include "api/api.h"
#include "devservice/fake_service.h"

namespace {

using namespace mirtal;

struct Service {
  std::unique_ptr<devservice::FakeService> fake;
  APISettings settings;
  Service() {
    auto started = devservice::FakeService::start();
    if (!started) throw std::runtime_error(started.error().text());
    fake = std::move(*started);
    settings.origins = fake->origins();
    settings.caFile = fake->caFile();
  }
};

Service& service() {
  static Service s;
  return s;
}

const DeviceIdentity kDevice{"0123456789abcdef0123456789abcdef", "Windows · BENCH"};

void BM_RequestKeptConnection(benchmark::State& state) {
  API api(service().settings, kDevice);
  api.Version(Context());
  for (auto _ : state) {
    Reply reply = api.Version(Context());
    if (reply.error) state.SkipWithError(reply.error->text().c_str());
  }
}
BENCHMARK(BM_RequestKeptConnection)->Unit(benchmark::kMicrosecond);

void BM_RequestFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    // A new client shares nothing with the last one: TCP connect and TLS handshake again.
    API api(service().settings, kDevice);
    Reply reply = api.Version(Context());
    if (reply.error) state.SkipWithError(reply.error->text().c_str());
  }
}
BENCHMARK(BM_RequestFreshConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
