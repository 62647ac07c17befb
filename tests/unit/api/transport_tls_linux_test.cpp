#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>

#include "api/transport.h"
#include "fakes/loopback_socket.h"
#include "fakes/temp_folder.h"
#include "fakes/test_certs.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// A TLS peer this precise (a handshake, then the end at once) is made with OpenSSL itself.
TEST(TransportOverTls, APeerThatLeavesMidBodyEndsTheRequestAtOnce) {
  // A TLS server that completes the handshake and closes at once: the body's writing meets
  // the closed connection and the request ends with it, unanswered.
  testing::TempFolder folder;
  const auto certificates = testing::makeTestCertificates(folder.path());
  std::uint16_t port = 0;
  const socket_t listener = testing::boundLoopbackSocket(port);
  testing::startListening(listener, 1);
  std::jthread server([&] {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_file(tls.get(), certificates.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(tls.get(), certificates.keyFile.c_str(), SSL_FILETYPE_PEM);
    const socket_t connection = testing::acceptQueued(listener);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
    SSL_set_fd(ssl.get(), connection);
    SSL_accept(ssl.get());
    closeSocket(connection);
  });
  Transport transport(certificates.caFile);
  const std::string body(8 << 20, 'x');
  auto answer =
      transport.send(Context(), {.method = "POST",
                                 .url = "https://127.0.0.1:" + std::to_string(port) + "/app/v1/report",
                                 .body = body,
                                 .timeout = 20s,
                                 .readLimit = 1024});
  server.join();
  closeSocket(listener);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error.text(), "network: connection_reset");
}

}  // namespace
}  // namespace mirtal
