// A stand-in for the proxy core in the runner's tests. It takes the core's command line
// (`run -c FILE`) and reads what to do from the "fake" object of that configuration:
//   "report": true       print its arguments, asset folder, working folder, open descriptors, pid
//   "ignoreTerm": true   ignore polite stop requests (SIGTERM; Windows has none to ignore)
//   "lines": [...]       print these lines
//   "listenPort": N      listen on 127.0.0.1:N, after "listenAfterMs"
//   "exitAfterMs": N     exit with "exitCode" after N ms (counted from the start); else run until killed
// Without that object it behaves as the core's callers expect of a healthy core: it listens on
// the port of the first "socks" inbound (10808 when there is none) and runs until killed, so
// that a Windows test build can carry it in the core's place.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/core_program/fake_core_system.h"

namespace {

int socksPort(const nlohmann::json& config) {
  for (const auto& inbound : config.value("inbounds", nlohmann::json::array()))
    if (inbound.is_object() && inbound.value("protocol", "") == "socks") return inbound.value("port", 0);
  return 10808;
}

}  // namespace

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
    std::puts("fake core failed: usage: run -c FILE");
    return 2;
  }
  nlohmann::json config = nlohmann::json::parse(std::ifstream(argv[3]), nullptr, false);
  nlohmann::json fake =
      config.is_object() ? config.value("fake", nlohmann::json::object()) : nlohmann::json::object();

  if (fake.value("report", false)) {
    std::error_code noFolder;
    std::filesystem::path cwd = std::filesystem::current_path(noFolder);
    const char* asset = std::getenv("XRAY_LOCATION_ASSET");
    std::printf("argv: %s %s %s\n", argv[1], argv[2], argv[3]);
    std::printf("asset: %s\n", asset ? asset : "");
    std::printf("cwd: %s\n", noFolder ? "?" : cwd.string().c_str());
    std::printf("fds: %s\n", openDescriptors().c_str());
    std::printf("pid: %d\n", processId());
  }
  if (fake.value("ignoreTerm", false)) ignoreStopRequests();
  for (const auto& line : fake.value("lines", nlohmann::json::array()))
    std::printf("%s\n", line.get<std::string>().c_str());
  std::fflush(stdout);

  using std::chrono::milliseconds;
  int port = config.is_object() && config.contains("fake") ? fake.value("listenPort", 0) : socksPort(config);
  if (port) {
    std::this_thread::sleep_until(start + milliseconds(fake.value("listenAfterMs", 0)));
    if (!listenOnLoopback(port)) {
      std::printf("fake core: failed to listen on %d\n", port);
      return 1;
    }
  }
  if (fake.contains("exitAfterMs")) {
    std::this_thread::sleep_until(start + milliseconds(fake.value("exitAfterMs", 0)));
    return fake.value("exitCode", 0);
  }
  waitUntilKilled();
}
