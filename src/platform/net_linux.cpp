#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/net.h"
#include "platform/trusted_roots_linux.h"
#include "platform/unique_fd_linux.h"
#include "util/free_with.h"
#include "util/ip_address.h"

namespace mirtal {

using SslContext = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using AddressList = std::unique_ptr<addrinfo, FreeWith<freeaddrinfo>>;

struct TcpConnection::Socket {
  UniqueFd fd;
  SslContext tlsContext;
  Ssl tls;  // after tlsContext and fd: freed first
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

// OpenSSL writes to the socket with write(), which raises SIGPIPE on a connection the peer
// has closed. While one of these lives, the signal stays pending on this thread only, and a
// SIGPIPE the TLS library caused is taken back before the thread's mask is restored.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool pendingBefore_ = false;
};

Result<TcpConnection> connectTo(const ContextWaker& waker, const addrinfo& address) {
  UniqueFd owned(
      ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!owned) return fail(errnoError(errno));
  int fd = owned.get();
  auto socket = std::make_unique<TcpConnection::Socket>();
  socket->fd = std::move(owned);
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

// A name's lookup that the caller can walk away from. The system resolver cannot be
// interrupted, so it runs on a thread of its own; a caller whose context ends first returns
// at once and the thread finishes alone, freeing what it found.
class Lookup {
 public:
  static Result<AddressList> run(const Context& ctx, const std::string& host, const std::string& port) {
    // An address needs no resolver: it is read at once, without a thread.
    if (IpAddress::parse(host)) return resolveNow(host, port, AI_NUMERICHOST);
    auto lookup = std::make_shared<Lookup>();
    startWithoutSignals([lookup, host, port] { lookup->resolve(host, port); });
    // Registered before the lock is taken and ended after it is let go: the callback takes it.
    auto wake = ctx.onDone([lookup] {
      std::lock_guard woken(lookup->mu_);
      lookup->changed_.notify_all();
    });
    std::unique_lock lock(lookup->mu_);
    lookup->changed_.wait(lock, [&] { return lookup->finished_ || ctx.done(); });
    if (!lookup->finished_) {
      lookup->abandoned_ = true;
      return fail(*ctx.err());
    }
    if (lookup->rc_ != 0) return fail(lookupError(host, lookup->rc_));
    return std::move(lookup->found_);
  }

 private:
  static Error lookupError(const std::string& host, int rc) {
    return Error("network_error: lookup " + host + ": " + gai_strerror(rc));
  }

  static Result<AddressList> resolveNow(const std::string& host, const std::string& port, int flags) {
    addrinfo hints = baseHints();
    hints.ai_flags |= flags;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    AddressList owned(found);
    if (rc != 0) return fail(lookupError(host, rc));
    return owned;
  }

  // A thread that the process's signals never land on: one that ends without taking them
  // could otherwise swallow a SIGTERM meant for the process.
  template <class Fn>
  static void startWithoutSignals(Fn fn) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(std::move(fn)).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void resolve(const std::string& host, const std::string& port) {
    addrinfo* found = nullptr;
    const addrinfo hints = baseHints();
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    AddressList owned(found);
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    rc_ = rc;
    found_ = std::move(owned);
    finished_ = true;
    changed_.notify_all();
  }

  static addrinfo baseHints() {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = AI_NUMERICSERV;
    return h;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool abandoned_ = false;
  int rc_ = 0;
  AddressList found_;
};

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

// Runs one TLS call until it is done, waiting on the socket as OpenSSL asks; its result, or
// the error that ended it.
template <class Call>
Result<int> driveTls(const Context& ctx, TcpConnection::Socket& socket, Call call) {
  ContextWaker waker(ctx);
  SigpipeHeld quiet;
  while (true) {
    if (auto ended = ctx.check(); !ended) return fail(ended.error());
    ERR_clear_error();
    errno = 0;
    const int result = call(socket.tls.get());
    if (result > 0) return result;
    const int code = SSL_get_error(socket.tls.get(), result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      Error error = sslError(socket.tls.get(), result);
      ERR_clear_error();
      return fail(std::move(error));
    }
    if (auto ready = waker.wait(socket.fd.get(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready)
      return fail(ready.error());
  }
}

}  // namespace

Result<TcpConnection> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port) {
  if (auto ended = ctx.check(); !ended) return fail(ended.error());
  auto addresses = Lookup::run(ctx, std::string(host), std::to_string(port));
  if (!addresses) return fail(addresses.error());

  ContextWaker waker(ctx);
  Error last("network_error: no address for " + std::string(host));
  for (const addrinfo* a = addresses->get(); a; a = a->ai_next) {
    auto connection = connectTo(waker, *a);
    if (connection) return connection;
    last = connection.error();
    if (ctx.done()) break;
  }
  return fail(last);
}

Status loadTrustedRoots(const std::filesystem::path& extraRootsFile) {
  auto roots = trustedRoots(extraRootsFile);
  if (!roots) return fail(roots.error());
  return {};
}

Status TcpConnection::startTls(const Context& ctx, const TlsClientOptions& options) {
  ERR_clear_error();
  SslContext tlsContext(SSL_CTX_new(TLS_client_method()));
  if (!tlsContext) return fail("network_error: tls: cannot set up");
  SSL_CTX_set_min_proto_version(tlsContext.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tlsContext.get(), SSL_VERIFY_PEER, nullptr);
  // A peer that closes without TLS's own farewell has still closed: the answer ends there.
  SSL_CTX_set_options(tlsContext.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The system's roots and the extra ones, read once per process and shared.
  auto roots = trustedRoots(options.extraRootsFile);
  if (!roots) return fail("network_error: tls: " + roots.error().text());
  SSL_CTX_set1_cert_store(tlsContext.get(), roots->get());

  Ssl tls(SSL_new(tlsContext.get()));
  if (!tls) return fail("network_error: tls: cannot set up");
  const std::string& name = options.serverName;
  bool named;
  if (IpAddress::parse(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.get()), name.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(tls.get(), name.c_str()) == 1 && SSL_set1_host(tls.get(), name.c_str()) == 1;
  }
  if (!named) return fail("network_error: tls: bad server name " + name);
  SSL_set_fd(tls.get(), socket_->fd.get());

  socket_->tlsContext = std::move(tlsContext);
  socket_->tls = std::move(tls);
  auto handshake = driveTls(ctx, *socket_, [](SSL* s) { return SSL_connect(s); });
  if (!handshake) {
    socket_->tls.reset();
    return fail(handshake.error());
  }
  return {};
}

Result<std::size_t> TcpConnection::readSome(const Context& ctx, std::span<char> buffer) {
  if (socket_->tls) {
    std::size_t read = 0;
    auto done = driveTls(ctx, *socket_, [&](SSL* s) { return SSL_read_ex(s, buffer.data(), buffer.size(), &read); });
    if (!done && done.error().text() == "eof") return 0;
    if (!done) return fail(done.error());
    return read;
  }
  ContextWaker waker(ctx);
  while (true) {
    if (auto ended = ctx.check(); !ended) return fail(ended.error());
    const ssize_t n = recv(socket_->fd.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoError(errno));
    if (auto ready = waker.wait(socket_->fd.get(), POLLIN); !ready) return fail(ready.error());
  }
}

Status TcpConnection::writeAll(const Context& ctx, std::string_view data) {
  if (socket_->tls) {
    while (!data.empty()) {
      std::size_t written = 0;
      auto done = driveTls(ctx, *socket_, [&](SSL* s) { return SSL_write_ex(s, data.data(), data.size(), &written); });
      if (!done) return fail(done.error());
      data.remove_prefix(written);
    }
    return {};
  }
  ContextWaker waker(ctx);
  while (!data.empty()) {
    if (auto ended = ctx.check(); !ended) return ended;
    const ssize_t n = send(socket_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = waker.wait(socket_->fd.get(), POLLOUT); !ready) return ready;
    } else if (errno != EINTR) {
      return fail(errnoError(errno));
    }
  }
  return {};
}

bool TcpConnection::idle() const {
  if (socket_->tls && SSL_pending(socket_->tls.get()) > 0) return false;
  pollfd fd{socket_->fd.get(), POLLIN, 0};
  return poll(&fd, 1, 0) == 0;
}

}  // namespace mirtal
