#include "devservice/tls_origins.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "devservice/linux_program_windows.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "platform/random.h"
#include "util/files.h"
#include "util/text.h"

namespace mirtal::devservice {

// Named, not anonymous: the origins' state, a type of the header, holds its fronts.
namespace tls_fronts {

using namespace std::chrono_literals;

// By their Linux paths: the fixed test certificate and the TLS front, which Wine runs as the
// Linux programs they are read by. Windows reaches the same files through drive Z:.
const std::string kCertificates = MIRTAL_DEVSERVICE_FIXED_CERTS;
const std::string kFront = MIRTAL_DEVSERVICE_TLS_FRONT;
// How long a front may take to start or to answer a command.
constexpr auto kFrontAnswerTime = 30s;

// One origin's TLS front and the connection that commands it; the front ends with it.
class Front {
 public:
  static Result<Front> start(int originPort, int serverPort) {
    auto portFile = newPortFile();
    if (!portFile) return fail(portFile.error());
    if (auto started = startLinuxProgram(
            "Z:/usr/bin/python3",
            {kFront, *portFile, kCertificates + "/localhost.pem", kCertificates + "/localhost.key",
             std::to_string(originPort), std::to_string(serverPort)},
            "Z:/");
        !started)
      return fail(started.error());
    auto controlPort = awaitControlPort("Z:" + *portFile);
    if (!controlPort) return fail(controlPort.error());
    auto control = dialTcp(Context().withTimeout(kFrontAnswerTime), "127.0.0.1",
                           static_cast<std::uint16_t>(*controlPort));
    if (!control) return fail(control.error());
    Front front(std::move(*control));
    auto told = front.readLine();
    if (!told) return fail(told.error());
    if (!told->starts_with("port ")) return fail("devservice: the TLS front said: " + *told);
    front.port_ = std::stoi(told->substr(5));
    return front;
  }

  int port() const { return port_; }

  Status command(const std::string& line) {
    const Context ctx = Context().withTimeout(kFrontAnswerTime);
    if (auto sent = control_.writeAll(ctx, line + "\n"); !sent) return sent;
    auto answer = readLine();
    if (!answer) return fail(answer.error());
    if (*answer != "ok") return fail("devservice: the TLS front answered \"" + line + "\" with: " + *answer);
    return {};
  }

 private:
  explicit Front(TcpConnection control) : control_(std::move(control)) {}

  // Where a front tells the port of its control connection: a Linux path of a name no other
  // front has. The front picks the port itself, so no other program can take it in between.
  static Result<std::string> newPortFile() {
    std::uint8_t name[8];
    if (auto filled = fillSecureRandom(name); !filled) return fail(filled.error());
    return "/tmp/mirtal-tls-front-" + lowerHex(name) + ".port";
  }

  // The file appears whole once the front listens for its control connection.
  static Result<int> awaitControlPort(const std::filesystem::path& portFile) {
    const auto deadline = std::chrono::steady_clock::now() + kFrontAnswerTime;
    auto told = readFile(portFile);
    while (!told && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      told = readFile(portFile);
    }
    if (!told) return fail("devservice: the TLS front never told its control port");
    std::error_code ignored;
    std::filesystem::remove(portFile, ignored);
    const std::string_view line = trimSpace(*told);
    if (!line.starts_with("control ")) return fail("devservice: the TLS front said: " + std::string(line));
    return std::stoi(std::string(line.substr(8)));
  }

  Result<std::string> readLine() {
    const Context ctx = Context().withTimeout(kFrontAnswerTime);
    while (true) {
      if (auto end = received_.find('\n'); end != std::string::npos) {
        std::string line = received_.substr(0, end);
        received_.erase(0, end + 1);
        return line;
      }
      char buffer[256];
      auto n = control_.readSome(ctx, buffer);
      if (!n) return fail("devservice: the TLS front: " + n.error().text());
      if (*n == 0) return fail("devservice: the TLS front ended");
      received_.append(buffer, *n);
    }
  }

  TcpConnection control_;
  std::string received_;
  int port_ = 0;
};

}  // namespace tls_fronts

using tls_fronts::Front;
using tls_fronts::kCertificates;

struct TlsOrigins::State {
  std::map<std::size_t, Front> fronts;
};

TlsOrigins::TlsOrigins(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsOrigins::~TlsOrigins() = default;

Result<std::unique_ptr<TlsOrigins>> TlsOrigins::create(const std::vector<std::string>& hosts) {
  const auto named = [](const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; };
  if (!std::all_of(hosts.begin(), hosts.end(), named))
    return fail("devservice: the Windows build's test certificate names only localhost and 127.0.0.1");
  return std::unique_ptr<TlsOrigins>(new TlsOrigins(std::make_unique<State>()));
}

Status TlsOrigins::writeCA(const std::filesystem::path& file) const {
  auto ca = readFile("Z:" + kCertificates + "/ca.pem");
  if (!ca) return fail(ca.error());
  return writeFileAtomic(file, *ca);
}

std::unique_ptr<httplib::Server> TlsOrigins::newServer() const { return std::make_unique<httplib::Server>(); }

// The front takes the origin's port; its server takes any.
int TlsOrigins::serverPort(int) const { return 0; }

Result<int> TlsOrigins::expose(std::size_t index, int originPort, int serverPort) {
  if (auto it = state_->fronts.find(index); it != state_->fronts.end()) {
    if (auto opened = it->second.command("open " + std::to_string(serverPort)); !opened) return fail(opened.error());
    return it->second.port();
  }
  auto front = Front::start(originPort, serverPort);
  if (!front) return fail(front.error());
  const int port = front->port();
  state_->fronts.emplace(index, std::move(*front));
  return port;
}

Status TlsOrigins::withdraw(std::size_t index) {
  auto it = state_->fronts.find(index);
  return it == state_->fronts.end() ? Status{} : it->second.command("close");
}

}  // namespace mirtal::devservice
