#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Errors of these calls start with one of these codes, so callers can tell what happened
// without reading system messages: the context's own "canceled" or "deadline_exceeded",
// then "timeout" (the network gave up), "connection_reset", "connection_refused",
// "eof" (the peer closed the connection), and "network_error" for anything else.

// A TCP connection, closed when destroyed.
class TcpConnection {
 public:
  struct Socket;
  explicit TcpConnection(std::unique_ptr<Socket> socket);
  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  ~TcpConnection();

  Socket& socket() { return *socket_; }

 private:
  std::unique_ptr<Socket> socket_;
};

// Connects to host and port (a name, an IPv4 or an IPv6 address), trying every address the
// name has until one answers. Only the context bounds the wait.
Result<TcpConnection> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port);

struct TlsClientOptions {
  // Sent as the server name and checked against the certificate (a name or an IP address).
  std::string serverName;
  // Roots trusted besides the system's own; empty for none.
  std::filesystem::path extraRootsFile;
};

// A TLS client handshake (1.2 or newer) over the connection, with the certificate verified
// against the trusted roots and the server name. A certificate that does not verify is a
// "network_error" naming the reason.
Status tlsHandshake(const Context& ctx, TcpConnection& connection, const TlsClientOptions& options);

}  // namespace mirtal
