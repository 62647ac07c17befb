#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "fakes/loopback_socket.h"
#include "platform/winsock_windows.h"

namespace mirtal::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

UniqueSocket newStreamSocket() {
  startWinsock();
  return UniqueSocket(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace

socket_t boundLoopbackSocket(std::uint16_t& port) {
  UniqueSocket sock = newStreamSocket();
  sockaddr_in addr = loopback(0);
  int len = sizeof addr;
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot bind a test socket");
  port = ntohs(addr.sin_port);
  return sock.release();
}

void startListening(socket_t sock, int queue) {
  if (::listen(sock, queue) != 0) throw std::runtime_error("cannot listen on a test socket");
}

socket_t acceptQueued(socket_t listening) { return ::accept(listening, nullptr, nullptr); }

socket_t connectLoopback(int port) {
  UniqueSocket sock = newStreamSocket();
  const sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
  if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return INVALID_SOCKET;
  return sock.release();
}

void closeWithReset(socket_t sock) {
  const linger hard{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  ::closesocket(sock);
}

}  // namespace mirtal::testing
