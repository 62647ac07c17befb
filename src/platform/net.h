#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace mirtal {

// Errors of these calls start with one of these codes, so callers can tell what happened
// without reading system messages: the context's own "canceled" or "deadline_exceeded",
// then "timeout" (the network gave up), "connection_reset", "connection_refused",
// "eof" (the peer closed the connection), and "network_error" for anything else.

struct TlsClientOptions {
  // Sent as the server name and checked against the certificate (a name or an IP address).
  std::string serverName;
  // Roots trusted besides the system's own; empty for none.
  std::filesystem::path extraRootsFile;
};

// A TCP connection, closed when destroyed. Once TLS has started on it, what is read and
// written goes through TLS. Every wait ends as soon as the caller's context does.
class TcpConnection {
 public:
  struct Socket;
  explicit TcpConnection(std::unique_ptr<Socket> socket);
  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  ~TcpConnection();

  // A TLS client handshake (1.2 or newer), with the certificate verified against the trusted
  // roots and the server name. A certificate that does not verify is a "network_error"
  // naming the reason.
  Status startTls(const Context& ctx, const TlsClientOptions& options);

  // Waits for bytes and reads what has come, up to the buffer's size; 0 once the peer has
  // closed its side.
  Result<std::size_t> readSome(const Context& ctx, std::span<char> buffer);
  Status writeAll(const Context& ctx, std::string_view data);

  // Open with nothing waiting to be read: a connection kept idle that can carry a request.
  bool idle() const;

 private:
  std::unique_ptr<Socket> socket_;
};

// Reads the system's roots and the extra ones (see TlsClientOptions) ahead of a TLS start,
// which takes them from memory then: an extra file that cannot serve is a "ca_file" error.
Status loadTrustedRoots(const std::filesystem::path& extraRootsFile);

// Connects to host and port (a name, an IPv4 or an IPv6 address), trying every address the
// name has until one answers. Only the context bounds the wait, the name's lookup included.
Result<TcpConnection> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port);

}  // namespace mirtal
