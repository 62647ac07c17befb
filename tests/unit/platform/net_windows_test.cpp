#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/openssl_server_windows.h"
#include "platform/local_port.h"
#include "platform/net.h"
#include "platform/server_socket.h"
#include "platform/winsock_windows.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using testing::OpensslServer;

// A loopback listener that accepts nothing by itself: the system completes connections into
// its queue, where they wait until accept() takes them.
struct Listening {
  UniqueSocket sock;
  std::uint16_t port = 0;
};

Listening listenLoopback(int queue) {
  Listening l{tcpSocket(AF_INET)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (!l.sock || ::bind(l.sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.sock.get(), queue) != 0 ||
      ::getsockname(l.sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  l.port = ntohs(addr.sin_port);
  return l;
}

UniqueSocket acceptOne(const Listening& l) { return UniqueSocket(::accept(l.sock.get(), nullptr, nullptr)); }

std::string readToEnd(const Context& ctx, TcpConnection& c) {
  std::string all;
  char buffer[64];
  while (true) {
    auto n = c.readSome(ctx, buffer);
    if (!n) return all + "<" + n.error().text() + ">";
    if (*n == 0) return all;
    all.append(buffer, *n);
  }
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server's own files, by their Linux path: the server answers "GET /path" with the file.
constexpr const char* kOpensslServerOptions = "-WWW";

// The answer to "GET path", as much of it as the size. Read to a size, not to the end: Wine's
// Schannel hands over the server's close_notify as an empty record, where Windows reports the
// close, and the server waits for the client's own before it closes the connection.
std::string get(const Context& ctx, TcpConnection& c, const std::string& linuxPath, std::size_t size) {
  if (auto sent = c.writeAll(ctx, "GET " + linuxPath + " HTTP/1.0\r\n\r\n"); !sent)
    return sent.error().text();
  std::string answer;
  char buffer[5000];  // less than a TLS record: a record is handed out over several reads
  while (answer.size() < size) {
    auto n = c.readSome(ctx, std::span(buffer).first(std::min(sizeof buffer, size - answer.size())));
    if (!n) return answer + "<" + n.error().text() + ">";
    if (*n == 0) return answer + "<end>";
    answer.append(buffer, *n);
  }
  return answer;
}

TEST(TlsClientWindows, VerifiedHandshakeCarriesRequestsWholeAcrossManyRecords) {
  OpensslServer server(1, kOpensslServerOptions);
  const Context ctx = Context().withTimeout(60s);
  auto c = dialTcp(ctx, "localhost", static_cast<std::uint16_t>(server.port()));
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->startTls(ctx, {"localhost", OpensslServer::caFile()}));
  // A megabyte or so: hundreds of records, each decrypted from what arrived in pieces.
  const std::string program = fileText("Z:/usr/bin/openssl");
  ASSERT_GT(program.size(), 100'000u);
  const std::string head = "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n";
  const std::string answer = get(ctx, *c, "/usr/bin/openssl", head.size() + program.size());
  ASSERT_TRUE(answer.starts_with(head)) << answer.substr(0, 200);
  EXPECT_TRUE(answer.substr(head.size()) == program)
      << "got " << answer.size() - head.size() << " of " << program.size() << " bytes";
}

TEST(TlsClientWindows, CertificateIsCheckedAgainstNameAndRoots) {
  struct Case {
    std::string serverName;
    bool extraRoot;
    std::string error;  // empty: verified
  } cases[] = {
      {"localhost", true, ""},
      {"127.0.0.1", true, ""},
      {"wrong.example", true, "network_error: certificate: name mismatch"},
      {"localhost", false, "network_error: certificate: unknown issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName + (c.extraRoot ? " with the test CA" : " without the test CA"));
    OpensslServer server(1, kOpensslServerOptions);
    const Context ctx = Context().withTimeout(20s);
    auto conn = dialTcp(ctx, "127.0.0.1", static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto tls = conn->startTls(ctx, {c.serverName, c.extraRoot ? OpensslServer::caFile() : ""});
    if (c.error.empty()) {
      EXPECT_TRUE(tls) << tls.error().text();
    } else {
      ASSERT_FALSE(tls);
      EXPECT_TRUE(tls.error().text().starts_with(c.error)) << tls.error().text();
    }
  }
}

TEST(TlsClientWindows, RefusesProtocolsOlderThanTls12) {
  OpensslServer server(1, "-www -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  const Context ctx = Context().withTimeout(60s);
  auto c = dialTcp(ctx, "127.0.0.1", static_cast<std::uint16_t>(server.port()));
  ASSERT_TRUE(c) << c.error().text();
  auto tls = c->startTls(ctx, {"localhost", OpensslServer::caFile()});
  ASSERT_FALSE(tls);
  std::printf("[ note ] a TLS 1.1 server ends the handshake with: %s\n", tls.error().text().c_str());
}

TEST(TlsClientWindows, ExtraRootsFileMustHoldACertificate) {
  struct Case {
    std::filesystem::path file;
    bool ok;
  } cases[] = {
      {"", true},
      {OpensslServer::caFile(), true},
      {"Z:/nonexistent/missing.pem", false},
      {OpensslServer::caFile().parent_path() / "localhost.key", false},  // PEM, but no certificate
  };
  for (const auto& c : cases) {
    auto loaded = loadTrustedRoots(c.file);
    EXPECT_EQ(loaded.has_value(), c.ok) << c.file;
    if (!loaded) {
      EXPECT_TRUE(loaded.error().text().starts_with("ca_file: ")) << loaded.error().text();
    }
  }
}

TEST(TcpDialWindows, FailuresHaveTheirCodes) {
  const auto closedPort = static_cast<std::uint16_t>(listenLoopbackOnce(0).value());
  auto refused = dialTcp(Context().withTimeout(30s), "127.0.0.1", closedPort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connection_refused");

  auto unknown = dialTcp(Context().withTimeout(30s), "no-such-host.invalid", 443);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("network_error: lookup no-such-host.invalid: "))
      << unknown.error().text();

  Context cancelled = Context().withCancel();
  cancelled.cancel();
  auto early = dialTcp(cancelled, "127.0.0.1", closedPort);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "canceled");
}

TEST(TcpDialWindows, ConnectThatIsNeverAnsweredEndsWithTheContext) {
  Listening full = listenLoopback(0);
  // Fill the queue, so that a further connection is never answered (on Linux's network stack).
  std::vector<TcpConnection> fillers;
  for (int i = 0; i < 4; ++i)
    if (auto c = dialTcp(Context().withTimeout(200ms), "127.0.0.1", full.port))
      fillers.push_back(std::move(*c));

  auto late = dialTcp(Context().withTimeout(300ms), "127.0.0.1", full.port);
  ASSERT_FALSE(late);
  // Wine runs on Linux's network stack, which leaves such a connection unanswered.
  if (late.error().text() == "connection_refused")
    GTEST_SKIP()
        << "this system refuses connections beyond a full queue, as Windows does: none is left unanswered";
  EXPECT_EQ(late.error().text(), "deadline_exceeded");

  Context ctx = Context().withCancel();
  std::jthread canceller([&] { ctx.cancel(); });
  auto cancelled = dialTcp(ctx, "127.0.0.1", full.port);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "canceled");
}

TEST(TcpConnectionWindows, WaitsEndWithTheContext) {
  Listening silent = listenLoopback(16);
  auto c = dialTcp(Context().withTimeout(30s), "127.0.0.1", silent.port);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->idle());
  char buffer[16];
  auto read = c->readSome(Context().withTimeout(200ms), buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "deadline_exceeded");

  Context ctx = Context().withCancel();
  std::jthread canceller([&] { ctx.cancel(); });
  auto handshake = c->startTls(ctx, {"localhost", ""});
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().text(), "canceled");
}

TEST(TcpConnectionWindows, PeerEndsAreTold) {
  Listening l = listenLoopback(16);
  const Context ctx = Context().withTimeout(30s);
  char buffer[16];

  auto closed = dialTcp(ctx, "127.0.0.1", l.port);
  ASSERT_TRUE(closed);
  {
    UniqueSocket peer = acceptOne(l);
    ASSERT_EQ(::send(peer.get(), "hi", 2, 0), 2);
    ::shutdown(peer.get(), SD_SEND);
    ASSERT_TRUE(closed->writeAll(ctx, "hello"));
    EXPECT_EQ(readToEnd(ctx, *closed), "hi");
    EXPECT_FALSE(closed->idle());
  }

  // A listener that closes resets the connections it had not accepted yet.
  auto reset = dialTcp(ctx, "127.0.0.1", l.port);
  ASSERT_TRUE(reset);
  l.sock.reset();
  auto read = reset->readSome(ctx, buffer);
  if (read)
    GTEST_SKIP()
        << "Wine ends the connection gracefully where Windows resets it: connection_reset is not seen here";
  EXPECT_EQ(read.error().text(), "connection_reset");
}

TEST(LocalPortWindows, TellsListenedPortsFromFreeOnes) {
  Listening l = listenLoopback(16);
  EXPECT_TRUE(loopbackAccepts(l.port, 5s));
  EXPECT_FALSE(listenLoopbackOnce(l.port));

  auto free = listenLoopbackOnce(0);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);
  EXPECT_TRUE(listenLoopbackOnce(*free)) << "a port once listened on is free again";
  EXPECT_FALSE(loopbackAccepts(*free, 5s));
  EXPECT_FALSE(loopbackAccepts(0, 5s));
  EXPECT_FALSE(listenLoopbackOnce(70000));
}

TEST(ServerSocketWindows, ServesAcceptedConnectionsWithoutBlocking) {
  Listening l = listenLoopback(16);
  auto client = dialTcp(Context().withTimeout(30s), "127.0.0.1", l.port);
  ASSERT_TRUE(client);
  UniqueSocket served = acceptOne(l);
  char buffer[16];
  EXPECT_FALSE(socketReady(served.get(), SocketWait::read, 0ms));
  EXPECT_EQ(receiveArrived(served.get(), buffer, sizeof buffer), -1);
  EXPECT_TRUE(socketReady(served.get(), SocketWait::write, 0ms));
  EXPECT_EQ(sendWhatFits(served.get(), "ok", 2), 2);
  EXPECT_EQ(readToEnd(Context().withTimeout(200ms), *client), "ok<deadline_exceeded>");

  ASSERT_TRUE(client->writeAll(Context(), "ping"));
  ASSERT_TRUE(socketReady(served.get(), SocketWait::read, 30s));
  EXPECT_EQ(receiveArrived(served.get(), buffer, sizeof buffer), 4);

  const SocketEnd peer = socketEnd(served.get(), true), own = socketEnd(served.get(), false);
  EXPECT_EQ(peer.ip, "127.0.0.1");
  EXPECT_GT(peer.port, 0);
  EXPECT_EQ(own.port, l.port);

  { TcpConnection closing = std::move(*client); }
  ASSERT_TRUE(socketReady(served.get(), SocketWait::read, 30s));
  EXPECT_EQ(receiveArrived(served.get(), buffer, sizeof buffer), 0);
}

TEST(ServerSocketWindows, PollerReportsReadableSocketsAndWakes) {
  Listening l = listenLoopback(16);
  auto quiet = dialTcp(Context().withTimeout(30s), "127.0.0.1", l.port);
  auto talking = dialTcp(Context().withTimeout(30s), "127.0.0.1", l.port);
  ASSERT_TRUE(quiet && talking);
  UniqueSocket first = acceptOne(l), second = acceptOne(l);
  const socket_t socks[] = {first.get(), second.get()};
  SocketPoller poller;

  ASSERT_TRUE(talking->writeAll(Context(), "x"));
  // Accepted in the order they connected; which one spoke decides what is reported.
  EXPECT_EQ(poller.wait(socks, 30s), std::vector<std::size_t>{1});

  std::jthread waker([&] { poller.wake(); });
  char buffer[4];
  ASSERT_EQ(receiveArrived(second.get(), buffer, sizeof buffer), 1);
  EXPECT_TRUE(poller.wait(socks, 30s).empty());
}

}  // namespace
}  // namespace mirtal
