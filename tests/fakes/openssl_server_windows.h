#pragma once

#include <filesystem>
#include <string>

namespace mirtal::testing {

// Debian's `openssl s_server`, started through Wine as the Linux program it is: a real TLS peer
// for the Windows client, with the fixed test certificate for "localhost" and 127.0.0.1
// (tests/fakes/fixed_certs). The options say how it answers: "-www" with its status page,
// "-WWW" with the file a request names (by its Linux path).
// Wine gives no handle to a Linux program, so it cannot be stopped: it serves the given number
// of TLS connections and ends, and one whose connections never come ends after a minute.
class OpensslServer {
 public:
  OpensslServer(int connections, const std::string& options);
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  int port() const { return port_; }

  // The authority that signed the server's certificate, as a Windows path.
  static std::filesystem::path caFile();

 private:
  int port_;
};

}  // namespace mirtal::testing
