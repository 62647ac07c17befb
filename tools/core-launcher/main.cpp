// The core executable of the Linux build. The client runs its core as `<core> run -c FILE`
// with the assets folder in XRAY_LOCATION_ASSET; Debian's v2ray reads the same configuration
// but ignores `-c` after `run` (it then reads ./config.json or blocks on standard input) and
// looks for its assets in V2RAY_LOCATION_ASSET. This launcher translates the one contract into
// the other and replaces itself with v2ray, so the process the client watches and kills is
// the core itself.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef MIRTAL_V2RAY_PATH
#error "MIRTAL_V2RAY_PATH names the v2ray executable to run"
#endif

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

  ::execl(MIRTAL_V2RAY_PATH, "v2ray", "-config", argv[3], static_cast<char*>(nullptr));
  std::fprintf(stderr, "core launcher failed: %s: %s\n", MIRTAL_V2RAY_PATH, std::strerror(errno));
  return 127;
}
