// Winsock before windows.h, which would bring in its outdated predecessor.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then the rest, which builds on windows.h.
#include <windows.h>
// The newer form of Schannel's credentials, which can name TLS 1.3, needs UNICODE_STRING.
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/trusted_roots_windows.h"
#include "platform/winsock_windows.h"
#include "util/free_with.h"
#include "util/ip_address.h"

namespace mirtal {

namespace {

using OwnedEvent = std::unique_ptr<void, FreeWith<CloseHandle>>;
using NetworkEvent = std::unique_ptr<void, FreeWith<WSACloseEvent>>;
using AddressList = std::unique_ptr<ADDRINFOW, FreeWith<FreeAddrInfoW>>;
using OwnedCertificate = std::unique_ptr<const CERT_CONTEXT, FreeWith<CertFreeCertificateContext>>;

Error socketError(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return Error("connection_refused");
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return Error("connection_reset");
    case WSAETIMEDOUT:
      return Error("timeout");
    default:
      return Error("network_error: " + systemMessage(static_cast<unsigned long>(err)));
  }
}

Error lastSocketError() { return socketError(WSAGetLastError()); }

Error tlsError(SECURITY_STATUS status) {
  return Error("network_error: tls: " + systemMessage(static_cast<unsigned long>(status)));
}

}  // namespace

class SchannelSession;

struct TcpConnection::Socket {
  // Set by the system when the socket's state changes (WSAEventSelect): what a wait waits on.
  NetworkEvent changed;
  UniqueSocket sock;  // after changed: closed first, so the system never sets a closed event
  std::unique_ptr<SchannelSession> tls;
};

namespace {

// Waits for a change on a socket or the end of the caller's context, whichever comes first.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx) : ctx_(ctx), ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (ended_) subscription_ = ctx.onDone([event = ended_.get()] { SetEvent(event); });
  }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  // The socket's network events since the last wait. Each is reported once, so a caller tries
  // its call again before it waits: the change it waits for may have been reported already.
  Result<WSANETWORKEVENTS> wait(const TcpConnection::Socket& socket) const {
    if (!ended_) return fail("network_error: no event to wait with");
    if (auto ended = ctx_.check(); !ended) return fail(ended.error());
    const HANDLE events[2] = {socket.changed.get(), ended_.get()};
    const DWORD which = WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
    if (which == WSA_WAIT_EVENT_0 + 1) return fail(ctx_.err().value_or(Error("canceled")));
    if (which != WSA_WAIT_EVENT_0) return fail(lastSocketError());
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(socket.sock.get(), socket.changed.get(), &happened) != 0)
      return fail(lastSocketError());
    return happened;
  }

 private:
  const Context& ctx_;
  OwnedEvent ended_;
  Context::Subscription subscription_;  // after ended_: the callback that sets it ends first
};

// Waits for bytes and takes what has come: 0 once the peer has closed its side.
Result<std::size_t> receiveSome(const Context& ctx, TcpConnection::Socket& socket, std::span<char> buffer) {
  std::optional<ContextWaker> waker;
  while (true) {
    if (auto ended = ctx.check(); !ended) return fail(ended.error());
    const int n = ::recv(socket.sock.get(), buffer.data(),
                         static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastSocketError());
    if (!waker) waker.emplace(ctx);
    if (auto changed = waker->wait(socket); !changed) return fail(changed.error());
  }
}

Status sendAll(const Context& ctx, TcpConnection::Socket& socket, std::string_view data) {
  std::optional<ContextWaker> waker;
  while (!data.empty()) {
    if (auto ended = ctx.check(); !ended) return ended;
    const int n = ::send(socket.sock.get(), data.data(),
                         static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastSocketError());
    if (!waker) waker.emplace(ctx);
    if (auto changed = waker->wait(socket); !changed) return fail(changed.error());
  }
  return {};
}

Result<TcpConnection> connectTo(const ContextWaker& waker, const ADDRINFOW& address) {
  auto socket = std::make_unique<TcpConnection::Socket>();
  socket->sock = tcpSocket(address.ai_family);
  if (!socket->sock) return fail(lastSocketError());
  socket->changed.reset(WSACreateEvent());
  if (!socket->changed) return fail(lastSocketError());
  // This also makes the socket non-blocking, for good.
  if (WSAEventSelect(socket->sock.get(), socket->changed.get(), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) !=
      0)
    return fail(lastSocketError());
  if (::connect(socket->sock.get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastSocketError());
    while (true) {
      auto changed = waker.wait(*socket);
      if (!changed) return fail(changed.error());
      if (!(changed->lNetworkEvents & FD_CONNECT)) continue;
      if (const int err = changed->iErrorCode[FD_CONNECT_BIT]; err != 0) return fail(socketError(err));
      break;
    }
  }
  return TcpConnection(std::move(socket));
}

// A name's lookup that the caller can walk away from. The system resolver's own cancel does
// not work everywhere (Wine ignores it), so the lookup runs on a thread of its own; a caller
// whose context ends first returns at once and the thread finishes alone, freeing what it
// found.
class Lookup {
 public:
  static Result<AddressList> run(const Context& ctx, const std::string& host, std::uint16_t port) {
    std::wstring name = toWide(host), service = std::to_wstring(port);
    // An address needs no resolver: it is read at once, without a thread.
    if (IpAddress::parse(host)) return resolve(host, name, service, AI_NUMERICHOST);
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, name = std::move(name), service = std::move(service)] {
      lookup->finish(resolve(host, name, service, 0));
    }).detach();
    // Registered before the lock is taken and ended after it is let go: the callback takes it.
    auto wake = ctx.onDone([lookup] {
      std::lock_guard woken(lookup->mu_);
      lookup->changed_.notify_all();
    });
    std::unique_lock lock(lookup->mu_);
    lookup->changed_.wait(lock, [&] { return lookup->found_.has_value() || ctx.done(); });
    if (!lookup->found_) {
      lookup->abandoned_ = true;
      return fail(*ctx.err());
    }
    return std::move(*lookup->found_);
  }

 private:
  static Result<AddressList> resolve(const std::string& host, const std::wstring& name,
                                     const std::wstring& service, int flags) {
    startWinsock();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    ADDRINFOW* found = nullptr;
    const int rc = GetAddrInfoW(name.c_str(), service.c_str(), &hints, &found);
    AddressList owned(found);
    if (rc != 0)
      return fail("network_error: lookup " + host + ": " + systemMessage(static_cast<unsigned long>(rc)));
    return owned;
  }

  void finish(Result<AddressList> found) {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    found_ = std::move(found);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool abandoned_ = false;
  std::optional<Result<AddressList>> found_;
};

constexpr DWORD kAllowedProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;

// The client's TLS credentials: 1.2 or newer, no client certificate, and the server's
// certificate left to verifyServerCertificate, which knows the extra roots.
Result<CredHandle> tlsCredentials() {
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  CredHandle credentials{};
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols =
      SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = kFlags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &parameters;
  auto acquire = [&](void* data) {
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                     nullptr, data, nullptr, nullptr, &credentials, nullptr);
  };
  if (acquire(&current) == SEC_E_OK) return credentials;
  // Systems before Windows 10 1809 know only the older form, which cannot name TLS 1.3.
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.dwFlags = kFlags;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  if (const SECURITY_STATUS status = acquire(&older); status != SEC_E_OK) return fail(tlsError(status));
  return credentials;
}

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// Room for one whole TLS record and its framing: what a read asks the socket for.
constexpr std::size_t kRecordRoom = 16384 + 2048;

}  // namespace

// A Schannel client session on a connected socket. What the socket brought that Schannel has
// not taken yet waits in received_; what it decrypted and the caller has not read, in plain_.
class SchannelSession {
 public:
  SchannelSession(CredHandle credentials, std::wstring serverName)
      : credentials_(credentials), serverName_(std::move(serverName)) {}
  ~SchannelSession() {
    if (started_) DeleteSecurityContext(&context_);
    FreeCredentialsHandle(&credentials_);
  }
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  Status handshake(const Context& ctx, TcpConnection::Socket& socket, const std::string& serverName,
                   HCERTSTORE extraRoots) {
    if (auto done = negotiate(ctx, socket); !done) return done;
    OwnedCertificate certificate = serverCertificate();
    if (!certificate) return fail("network_error: certificate: the server sent none");
    if (auto trusted = verifyServerCertificate(*certificate, serverName, extraRoots); !trusted)
      return trusted;
    verified_ = std::move(certificate);
    // Wine's Schannel takes no notice of the protocols the credentials allow.
    SecPkgContext_ConnectionInfo connection{};
    if (const SECURITY_STATUS status =
            QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection);
        status != SEC_E_OK)
      return fail(tlsError(status));
    if (!(connection.dwProtocol & kAllowedProtocols))
      return fail("network_error: tls: protocol older than TLS 1.2");
    if (const SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        status != SEC_E_OK)
      return fail(tlsError(status));
    return {};
  }

  Result<std::size_t> read(const Context& ctx, TcpConnection::Socket& socket, std::span<char> buffer) {
    while (plainTaken_ == plain_.size()) {
      if (closed_) return 0;
      if (auto more = decryptNext(ctx, socket); !more) return fail(more.error());
    }
    const std::size_t n = std::min(buffer.size(), plain_.size() - plainTaken_);
    std::memcpy(buffer.data(), plain_.data() + plainTaken_, n);
    plainTaken_ += n;
    return n;
  }

  Status write(const Context& ctx, TcpConnection::Socket& socket, std::string_view data) {
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
      if (const SECURITY_STATUS status = EncryptMessage(&context_, 0, &message, 0); status != SEC_E_OK)
        return fail(tlsError(status));
      // The trailer may come out shorter than its room; the three parts stay contiguous.
      record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      if (auto sent = sendAll(ctx, socket, record); !sent) return sent;
      data.remove_prefix(n);
    }
    return {};
  }

  bool holdsUnread() const { return plainTaken_ < plain_.size() || !received_.empty(); }

 private:
  // Runs the handshake until Schannel has what it needs: the first one, or one the server
  // starts later (a renegotiation, or TLS 1.3's messages after the handshake).
  Status negotiate(const Context& ctx, TcpConnection::Socket& socket) {
    while (true) {
      if (started_ && received_.empty()) {
        if (auto more = receiveMore(ctx, socket); !more) return more;
      }
      SecBuffer in[2] = {{static_cast<ULONG>(received_.size()), SECBUFFER_TOKEN, received_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc output{SECBUFFER_VERSION, 1, out};
      ULONG granted = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          &credentials_, started_ ? &context_ : nullptr, const_cast<wchar_t*>(serverName_.c_str()),
          kContextRequest, 0, 0, started_ ? &input : nullptr, 0, &context_, &output, &granted, nullptr);
      std::unique_ptr<void, FreeWith<FreeContextBuffer>> token(out[0].pvBuffer);
      const bool hadInput = started_;
      if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) started_ = true;
      // Sent whatever the outcome: on a failure it is the alert that tells the server why.
      if (token && out[0].cbBuffer > 0) {
        auto sent = sendAll(ctx, socket, {static_cast<const char*>(token.get()), out[0].cbBuffer});
        if (!sent && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) return sent;
      }
      switch (status) {
        case SEC_E_INCOMPLETE_MESSAGE:
          if (auto more = receiveMore(ctx, socket); !more) return more;
          continue;
        case SEC_I_INCOMPLETE_CREDENTIALS:  // the server asks for a certificate; it gets none
          continue;
        case SEC_I_CONTINUE_NEEDED:
        case SEC_E_OK:
          if (hadInput) keepExtra(in[1]);
          if (status == SEC_E_OK) return {};
          continue;
        default:
          return fail(tlsError(status));
      }
    }
  }

  // Decrypts the next record that has come in whole, receiving until one has.
  Status decryptNext(const Context& ctx, TcpConnection::Socket& socket) {
    if (received_.empty()) return receiveMore(ctx, socket);
    SecBuffer buffers[4] = {{static_cast<ULONG>(received_.size()), SECBUFFER_DATA, received_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return receiveMore(ctx, socket);
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
      return fail(tlsError(status));
    // The plain text lies inside received_, which the extra bytes then replace.
    plain_.clear();
    plainTaken_ = 0;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA) plain_.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
    }
    if (extra) {
      keepExtra(*extra);
    } else {
      received_.clear();
    }
    if (status == SEC_I_CONTEXT_EXPIRED) closed_ = true;  // the server's close_notify
    if (status == SEC_I_RENEGOTIATE) return renegotiate(ctx, socket);
    return {};
  }

  Status renegotiate(const Context& ctx, TcpConnection::Socket& socket) {
    if (auto done = negotiate(ctx, socket); !done) return done;
    // A server that changes its certificate on the way is not the one that was verified.
    OwnedCertificate now = serverCertificate();
    if (!now || !CertCompareCertificate(X509_ASN_ENCODING, verified_->pCertInfo, now->pCertInfo))
      return fail("network_error: certificate: changed during the connection");
    return {};
  }

  // More bytes from the socket; the end of the stream here is the end of the connection.
  Status receiveMore(const Context& ctx, TcpConnection::Socket& socket) {
    const std::size_t had = received_.size();
    received_.resize(had + kRecordRoom);
    auto got = receiveSome(ctx, socket, std::span(received_).subspan(had));
    received_.resize(had + (got ? *got : 0));
    if (!got) return fail(got.error());
    if (*got == 0) return fail("eof");
    return {};
  }

  // Keeps the bytes Schannel left over (the start of the next message), dropping the rest.
  void keepExtra(const SecBuffer& extra) {
    if (extra.BufferType != SECBUFFER_EXTRA) {
      received_.clear();
      return;
    }
    received_.erase(received_.begin(), received_.end() - extra.cbBuffer);
  }

  OwnedCertificate serverCertificate() {
    const CERT_CONTEXT* certificate = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) != SEC_E_OK)
      return nullptr;
    return OwnedCertificate(certificate);
  }

  CredHandle credentials_;
  CtxtHandle context_{};
  bool started_ = false;  // context_ holds a context
  std::wstring serverName_;
  SecPkgContext_StreamSizes sizes_{};
  OwnedCertificate verified_;
  std::vector<char> received_;
  std::string plain_;
  std::size_t plainTaken_ = 0;
  bool closed_ = false;
};

TcpConnection::TcpConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<TcpConnection> dialTcp(const Context& ctx, std::string_view host, std::uint16_t port) {
  if (auto ended = ctx.check(); !ended) return fail(ended.error());
  auto addresses = Lookup::run(ctx, std::string(host), port);
  if (!addresses) return fail(addresses.error());

  ContextWaker waker(ctx);
  Error last("network_error: no address for " + std::string(host));
  for (const ADDRINFOW* a = addresses->get(); a; a = a->ai_next) {
    auto connection = connectTo(waker, *a);
    if (connection) return connection;
    last = connection.error();
    if (ctx.done()) break;
  }
  return fail(last);
}

Status loadTrustedRoots(const std::filesystem::path& extraRootsFile) {
  auto roots = extraRoots(extraRootsFile);
  if (!roots) return fail(roots.error());
  return {};
}

Status TcpConnection::startTls(const Context& ctx, const TlsClientOptions& options) {
  auto roots = extraRoots(options.extraRootsFile);
  if (!roots) return fail("network_error: tls: " + roots.error().text());
  auto credentials = tlsCredentials();
  if (!credentials) return fail(credentials.error());
  auto tls = std::make_unique<SchannelSession>(*credentials, toWide(options.serverName));
  if (auto done = tls->handshake(ctx, *socket_, options.serverName, roots->get()); !done) return done;
  socket_->tls = std::move(tls);
  return {};
}

Result<std::size_t> TcpConnection::readSome(const Context& ctx, std::span<char> buffer) {
  if (socket_->tls) {
    auto read = socket_->tls->read(ctx, *socket_, buffer);
    // A peer that closes without TLS's own farewell has still closed: the answer ends there.
    if (!read && read.error().text() == "eof") return 0;
    return read;
  }
  return receiveSome(ctx, *socket_, buffer);
}

Status TcpConnection::writeAll(const Context& ctx, std::string_view data) {
  if (socket_->tls) return socket_->tls->write(ctx, *socket_, data);
  return sendAll(ctx, *socket_, data);
}

bool TcpConnection::idle() const {
  if (socket_->tls && socket_->tls->holdsUnread()) return false;
  char byte;
  return ::recv(socket_->sock.get(), &byte, 1, MSG_PEEK) < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
}

}  // namespace mirtal
