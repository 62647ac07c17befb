#pragma once

#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal::devservice {

// What makes the fake service's origins HTTPS: the certificates clients verify them with, and
// the TLS before each origin's HTTP server. On Linux every origin's server speaks TLS itself
// with a certificate made at start. The Windows build has no TLS server library: there each
// origin's server speaks plain HTTP on a port of its own, behind a TLS front (a Linux program
// under Wine) that listens on the origin's port with the fixed test certificate, which names
// only localhost and 127.0.0.1.
class TlsOrigins {
 public:
  // hosts: the names and addresses the origins are reached by.
  static Result<std::unique_ptr<TlsOrigins>> create(const std::vector<std::string>& hosts);
  ~TlsOrigins();
  TlsOrigins(const TlsOrigins&) = delete;
  TlsOrigins& operator=(const TlsOrigins&) = delete;

  // Writes the authority's certificate (PEM), which clients add to their trusted roots.
  Status writeCA(const std::filesystem::path& file) const;

  // A server for an origin, not yet bound, and the port it binds for the origin's port
  // (0: any free one).
  std::unique_ptr<httplib::Server> newServer() const;
  int serverPort(int originPort) const;

  // Makes origin index reachable over HTTPS with its server bound to serverPort, on
  // originPort (0: any free one); returns the port clients connect to.
  Result<int> expose(std::size_t index, int originPort, int serverPort);
  // Refuses connections to the origin until it is exposed again.
  Status withdraw(std::size_t index);

 private:
  struct State;
  explicit TlsOrigins(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mirtal::devservice
