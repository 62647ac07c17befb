#include "fakes/openssl_server_windows.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "devservice/linux_program_windows.h"
#include "fakes/eventually.h"
#include "platform/local_port.h"

namespace mirtal::testing {

namespace {

// The fixed certificates as the Linux program reads them, and as Windows does: Wine's drive
// Z: is the root of the Linux file system.
const std::string kLinuxFolder = std::string(MIRTAL_TEST_FAKES) + "/fixed_certs/";

}  // namespace

OpensslServer::OpensslServer(int connections, const std::string& options)
    : port_(listenLoopbackOnce(0).value()) {
  // The readiness check below is one more connection.
  std::vector<std::string> args = {"60", "openssl", "s_server", "-quiet", "-www", "-naccept",
                                   std::to_string(connections + 1), "-accept", "127.0.0.1:" + std::to_string(port_),
                                   "-cert", kLinuxFolder + "localhost.pem", "-key", kLinuxFolder + "localhost.key"};
  std::istringstream words(options);
  for (std::string word; words >> word;) args.push_back(word);
  // From the root, where "-WWW" finds a file by its path.
  if (auto started = devservice::startLinuxProgram("Z:/usr/bin/timeout", args, "Z:/"); !started)
    throw std::runtime_error("cannot start openssl s_server: " + started.error().text());
  using namespace std::chrono_literals;
  if (!eventually([&] { return loopbackAccepts(port_, 1s); }, 30s))
    throw std::runtime_error("openssl s_server does not listen");
}

std::filesystem::path OpensslServer::caFile() { return "Z:" + kLinuxFolder + "ca.pem"; }

}  // namespace mirtal::testing
