#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/unique_fd_linux.h"
#include "util/curl_support.h"
#include "util/ip_address.h"

namespace mirtal {

struct TcpConnection::Socket {
  UniqueFd fd;
};

TcpConnection::TcpConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

namespace {

Error errnoError(int err) {
  switch (err) {
    case ECONNREFUSED:
      return Error("connection_refused");
    case ECONNRESET:
    case EPIPE:
      return Error("connection_reset");
    case ETIMEDOUT:
      return Error("timeout");
    default:
      return Error(std::string("network_error: ") + std::strerror(err));
  }
}

// Wakes a poll when the context ends, so a wait on the network ends with it.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) : ctx_(ctx), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_)
      subscription_ = ctx.onDone([fd = fd_.get()] {
        std::uint64_t one = 1;
        (void)!write(fd, &one, sizeof one);
      });
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  // Waits until the socket is ready for the events or the context ends.
  Status wait(int socket, short events) const {
    if (!fd_) return fail(errnoError(errno));
    pollfd fds[2] = {{socket, events, 0}, {fd_.get(), POLLIN, 0}};
    while (true) {
      if (auto ended = ctx_.check(); !ended) return ended;
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError(errno));
      if (fds[1].revents) return ctx_.check();
      if (fds[0].revents) return {};
    }
  }

 private:
  const Context& ctx_;
  UniqueFd fd_;
  Context::Subscription subscription_;  // after fd_: the callback that writes to it ends first
};

Result<TcpConnection> connectTo(const ContextWaker& waker, const addrinfo& address) {
  UniqueFd owned(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!owned) return fail(errnoError(errno));
  int fd = owned.get();
  auto socket = std::make_unique<TcpConnection::Socket>(std::move(owned));
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errnoError(errno));
    if (auto ready = waker.wait(fd, POLLOUT); !ready) return fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(errnoError(err));
  }
  return TcpConnection(std::move(socket));
}

Error sslError(SSL* ssl, int result) {
  int code = SSL_get_error(ssl, result);
  if (code == SSL_ERROR_ZERO_RETURN) return Error("eof");
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return errno == 0 ? Error("eof") : errnoError(errno);
  unsigned long err = ERR_peek_error();
  if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Error("eof");
  if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK)
    return Error(std::string("network_error: certificate: ") + X509_verify_cert_error_string(verify));
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return Error(std::string("network_error: tls: ") + text);
}

}  // namespace

Result<TcpConnection> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port) {
  if (auto ended = ctx.check(); !ended) return fail(ended.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  // The system resolver cannot be interrupted; its own timeouts bound a lookup.
  if (int rc = getaddrinfo(std::string(host).c_str(), std::to_string(port).c_str(), &hints, &addresses);
      rc != 0)
    return fail("network_error: lookup " + std::string(host) + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(addresses, freeaddrinfo);

  ContextWaker waker(ctx);
  Error last("network_error: no address for " + std::string(host));
  for (const addrinfo* a = addresses; a; a = a->ai_next) {
    auto connection = connectTo(waker, *a);
    if (connection) return connection;
    last = connection.error();
    if (ctx.done()) break;
  }
  return fail(last);
}

Status tlsHandshake(const Context& ctx, TcpConnection& connection, const TlsClientOptions& options) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!tls) return fail("network_error: tls: cannot set up");
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  // The system's roots and the extra ones, read once per process and shared.
  auto roots = trustedRoots(options.extraRootsFile);
  if (!roots) return fail("network_error: tls: " + roots.error().text());
  SSL_CTX_set1_cert_store(tls.get(), roots->get());

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
  if (!ssl) return fail("network_error: tls: cannot set up");
  const std::string& name = options.serverName;
  bool named;
  if (IpAddress::parse(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) == 1;
  } else {
    named =
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1 && SSL_set1_host(ssl.get(), name.c_str()) == 1;
  }
  if (!named) return fail("network_error: tls: bad server name " + name);
  SSL_set_fd(ssl.get(), connection.socket().fd.get());

  ContextWaker waker(ctx);
  while (true) {
    if (auto ended = ctx.check(); !ended) return ended;
    errno = 0;
    int result = SSL_connect(ssl.get());
    if (result == 1) return {};
    int code = SSL_get_error(ssl.get(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      Error error = sslError(ssl.get(), result);
      ERR_clear_error();
      return fail(std::move(error));
    }
    if (auto ready = waker.wait(connection.socket().fd.get(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        !ready)
      return ready;
  }
}

}  // namespace mirtal
