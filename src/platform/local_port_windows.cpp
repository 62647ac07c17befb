#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "platform/local_port.h"
#include "platform/winsock_windows.h"

namespace mirtal {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string withPort(int port, int err) {
  return "listen 127.0.0.1:" + std::to_string(port) + ": " + systemMessage(static_cast<unsigned long>(err));
}

}  // namespace

bool loopbackAccepts(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  UniqueSocket s = tcpSocket(AF_INET);
  u_long nonBlocking = 1;
  if (!s || ::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // select, not WSAPoll: WSAPoll on older Windows never reports a connection that failed.
  fd_set connected, failed;
  FD_ZERO(&connected);
  FD_ZERO(&failed);
  FD_SET(s.get(), &connected);
  FD_SET(s.get(), &failed);
  const auto wait = std::max<long long>(timeout.count(), 0);
  timeval limit{static_cast<long>(wait / 1000), static_cast<long>(wait % 1000 * 1000)};
  return ::select(0, nullptr, &connected, &failed, &limit) > 0 && FD_ISSET(s.get(), &connected);
}

Result<int> listenLoopbackOnce(int port) {
  if (port < 0 || port > 65535) return fail("listen 127.0.0.1:" + std::to_string(port) + ": invalid port");
  UniqueSocket s = tcpSocket(AF_INET);
  if (!s) return fail(withPort(port, WSAGetLastError()));
  // No SO_REUSEADDR: on Windows it would let this socket share a port another program holds,
  // and a port whose old connections linger in TIME_WAIT is free to a listener anyway.
  sockaddr_in addr = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 1) != 0)
    return fail(withPort(port, WSAGetLastError()));
  int len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(withPort(port, WSAGetLastError()));
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace mirtal
