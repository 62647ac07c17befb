// The privileged service's peak memory under the worst requests one local account can send at
// once: as many connections as it may hold, each with a request line of the largest size whose
// configuration decodes to as many values as the bytes allow. Needs root, since the service
// runs only from a protected folder.
#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fakes/service_copy.h"
#include "service/host.h"
#include "service/svcproto.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// The high-water mark of the process's resident memory, in MiB.
double peakResidentMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A "start" of exactly the largest line, its configuration an array of empty values (objects
// cost the most memory each, then arrays): the sanitizer refuses it, but only after it has
// decoded every one of them.
std::string worstStartLine(std::string_view empty) {
  std::string head = R"({"cmd":"start","socks_port":1080,"config":[)" + std::string(empty), tail = "]}\n";
  std::string line = head;
  while (line.size() + 1 + empty.size() + tail.size() <= kMaxRequestLine) (line += ',') += empty;
  line += tail;
  line.insert(line.size() - tail.size(), kMaxRequestLine - line.size(), ' ');
  return line;
}

void ServicePeakMemoryUnderLargeRequests(benchmark::State& state) {
  testing::TempFolder program("/opt");
  testing::ServiceCopy service(program.path());
  if (!service.hello(20s)) return state.SkipWithError("the service did not answer");
  const std::string line = worstStartLine(state.range(0) == 0 ? "{}" : "[]");
  const int pid = service.process().pid();
  double before = peakResidentMiB(pid);
  int answered = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> clients;
    for (std::size_t i = 0; i < kMaxConnectionsPerPeer; ++i)
      clients.push_back(std::async(std::launch::async, [&] {
        auto connection = pipeConnect(service.pipe().string(), 5s);
        if (!connection) return false;
        connection->setDeadline(PipeConnection::Clock::now() + 600s);
        if (!connection->writeAll(line)) return false;
        return readLine(*connection, 4096).ended;
      }));
    for (auto& client : clients) answered += client.get() ? 1 : 0;
  }
  state.counters["requests_answered"] = answered;
  state.counters["peak_rss_before_MiB"] = before;
  state.counters["peak_rss_after_MiB"] = peakResidentMiB(pid);
}
BENCHMARK(ServicePeakMemoryUnderLargeRequests)
    ->ArgName("arrays")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mirtal

BENCHMARK_MAIN();
