#include "fakes/openssl_server_windows.h"

#include <windows.h>

#include <chrono>
#include <stdexcept>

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
  const std::string command = "timeout 60 openssl s_server -quiet -www -naccept " +
                              std::to_string(connections + 1) +
                              " -accept 127.0.0.1:" + std::to_string(port_) + " -cert " + kLinuxFolder +
                              "localhost.pem -key " + kLinuxFolder + "localhost.key " + options;
  std::wstring line(command.begin(), command.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  // From the root, where "-WWW" finds a file by its path.
  if (!CreateProcessW(L"Z:\\usr\\bin\\timeout", line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"Z:\\",
                      &startup, &started))
    throw std::runtime_error("cannot start openssl s_server");
  if (started.hProcess) CloseHandle(started.hProcess);
  if (started.hThread) CloseHandle(started.hThread);
  using namespace std::chrono_literals;
  if (!eventually([&] { return loopbackAccepts(port_, 1s); }, 30s))
    throw std::runtime_error("openssl s_server does not listen");
}

std::filesystem::path OpensslServer::caFile() { return "Z:" + kLinuxFolder + "ca.pem"; }

}  // namespace mirtal::testing
