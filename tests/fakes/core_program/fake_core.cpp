// A stand-in for the proxy core in the runner's tests. It takes the core's command line
// (`run -c FILE`) and reads what to do from the "fake" object of that configuration:
//   "report": true       print its arguments, asset folder, working folder, open descriptors, pid
//   "ignoreTerm": true   ignore SIGTERM
//   "lines": [...]       print these lines
//   "listenPort": N      listen on 127.0.0.1:N, after "listenAfterMs"
//   "exitAfterMs": N     exit with "exitCode" after N ms (counted from the start); else run until killed
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string openDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "?";
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    out += (out.empty() ? "" : " ") + std::string(e->d_name);
  }
  closedir(dir);
  return out;
}

void listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::printf("fake core: failed to listen on %d\n", port);
    std::exit(1);
  }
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
    char cwd[4096] = "";
    const char* asset = std::getenv("XRAY_LOCATION_ASSET");
    std::printf("argv: %s %s %s\n", argv[1], argv[2], argv[3]);
    std::printf("asset: %s\n", asset ? asset : "");
    std::printf("cwd: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    std::printf("fds: %s\n", openDescriptors().c_str());
    std::printf("pid: %d\n", static_cast<int>(getpid()));
  }
  if (fake.value("ignoreTerm", false)) signal(SIGTERM, SIG_IGN);
  for (const auto& line : fake.value("lines", nlohmann::json::array()))
    std::printf("%s\n", line.get<std::string>().c_str());
  std::fflush(stdout);

  using std::chrono::milliseconds;
  if (int port = fake.value("listenPort", 0)) {
    std::this_thread::sleep_until(start + milliseconds(fake.value("listenAfterMs", 0)));
    listenOn(port);
  }
  if (fake.contains("exitAfterMs")) {
    std::this_thread::sleep_until(start + milliseconds(fake.value("exitAfterMs", 0)));
    return fake.value("exitCode", 0);
  }
  for (;;) pause();
}
