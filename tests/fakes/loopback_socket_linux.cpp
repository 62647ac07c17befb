#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "fakes/loopback_socket.h"

namespace mirtal::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

socket_t boundLoopbackSocket(std::uint16_t& port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (sock >= 0) ::close(sock);
    throw std::runtime_error("cannot bind a test socket");
  }
  port = ntohs(addr.sin_port);
  return sock;
}

void startListening(socket_t sock, int queue) {
  if (::listen(sock, queue) != 0) throw std::runtime_error("cannot listen on a test socket");
}

socket_t acceptQueued(socket_t listening) { return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC); }

socket_t connectLoopback(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
  if (sock >= 0 && ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return sock;
  if (sock >= 0) ::close(sock);
  return INVALID_SOCKET;
}

void closeWithReset(socket_t sock) {
  const linger hard{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(sock);
}

}  // namespace mirtal::testing
