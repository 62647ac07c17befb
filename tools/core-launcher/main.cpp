// The core executable of the Linux build. The client runs its core as `<core> run -c FILE`
// with the assets folder in XRAY_LOCATION_ASSET; Debian's v2ray reads the same configuration
// but ignores `-c` after `run` (it then reads ./config.json or blocks on standard input) and
// looks for its assets in V2RAY_LOCATION_ASSET. This launcher translates the one contract into
// the other and replaces itself with v2ray, so the process the client watches and kills is
// the core itself. The configuration speaks the client's core dialect; the few settings that
// v2ray 4.34 refuses outright are rewritten into a copy beside it (see v2rayDialect).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#ifndef MIRTAL_V2RAY_PATH
#error "MIRTAL_V2RAY_PATH names the v2ray executable to run"
#endif

namespace {

// v2ray 4.34 sniffs "http" and "tls" (and "fakedns") but refuses the whole configuration over
// a "quic" it does not know; the client's proxy inbound asks for it. Dropping it only means
// QUIC traffic is routed by address instead of by the name inside it.
void v2rayDialect(nlohmann::ordered_json& config) {
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return;
  for (auto& inbound : *inbounds) {
    if (!inbound.is_object() || !inbound.contains("sniffing") || !inbound["sniffing"].is_object()) continue;
    auto& sniffing = inbound["sniffing"];
    auto overrides = sniffing.find("destOverride");
    if (overrides == sniffing.end() || !overrides->is_array()) continue;
    nlohmann::ordered_json known = nlohmann::ordered_json::array();
    for (const auto& o : *overrides)
      if (o != "quic") known.push_back(o);
    *overrides = known;
  }
}

// The configuration v2ray is to read: the client's own file when it needs no change or cannot
// be read as JSON (v2ray then reports the problem itself), else the rewritten copy.
std::string configForV2ray(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto config = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (config.is_discarded() || !config.is_object()) return path;
  auto rewritten = config;
  v2rayDialect(rewritten);
  if (rewritten == config) return path;
  std::string copy = path + ".v2ray.json";
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return path;
  std::string out = rewritten.dump();
  bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  return written ? copy : path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "run" || std::string_view(argv[2]) != "-c") {
    std::fprintf(stderr, "core launcher failed: usage: %s run -c CONFIG\n", argc > 0 ? argv[0] : "xray");
    return 2;
  }
  if (const char* assets = std::getenv("XRAY_LOCATION_ASSET"))
    if (::setenv("V2RAY_LOCATION_ASSET", assets, 1) != 0) {
      std::fprintf(stderr, "core launcher failed: setenv: %s\n", std::strerror(errno));
      return 1;
    }
  // v2ray falls back to reading its configuration from standard input when it has trouble
  // with the file; it must see an empty stream then, never wait on one.
  int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) {
    std::fprintf(stderr, "core launcher failed: /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  if (devNull != STDIN_FILENO) ::close(devNull);

  std::string config = configForV2ray(argv[3]);
  ::execl(MIRTAL_V2RAY_PATH, "v2ray", "-config", config.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "core launcher failed: %s: %s\n", MIRTAL_V2RAY_PATH, std::strerror(errno));
  return 127;
}
