#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/server_socket.h"
#include "platform/wide_windows.h"
#include "platform/winsock_windows.h"

namespace mirtal {

namespace {

int clampedSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// Windows has no flag that keeps one call from blocking, so the socket (blocking, as the HTTP
// library accepted it) is made non-blocking for the call and blocking again after it.
template <class Call>
ssize_t withoutWaiting(socket_t sock, Call call) {
  u_long on = 1, off = 0;
  if (::ioctlsocket(sock, FIONBIO, &on) != 0) return -1;
  const int n = call();
  const int err = WSAGetLastError();
  ::ioctlsocket(sock, FIONBIO, &off);
  WSASetLastError(err);
  return n;
}

}  // namespace

// Windows keeps the queue a socket was given when it started listening: listen() on a
// listening socket succeeds and changes nothing. The queue stays as the HTTP library set it.
void lengthenListenQueue(socket_t) {}

bool socketReady(socket_t sock, SocketWait what, std::chrono::milliseconds wait) {
  WSAPOLLFD p{sock, static_cast<short>(what == SocketWait::read ? POLLRDNORM : POLLWRNORM), 0};
  const int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX));
  // An error or hang-up counts as ready: the read or write that follows reports it.
  return ::WSAPoll(&p, 1, timeout) > 0;
}

ssize_t receiveArrived(socket_t sock, char* buffer, std::size_t size) {
  return withoutWaiting(sock, [&] { return ::recv(sock, buffer, clampedSize(size), 0); });
}

ssize_t sendWhatFits(socket_t sock, const char* data, std::size_t size) {
  return withoutWaiting(sock, [&] { return ::send(sock, data, clampedSize(size), 0); });
}

// The wake-up is a datagram the poller's own socket sends to itself: WSAPoll waits on
// sockets only.
SocketPoller::SocketPoller() : wake_(INVALID_SOCKET) {
  startWinsock();
  UniqueSocket self(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (!self || ::bind(self.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(self.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(self.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::ioctlsocket(self.get(), FIONBIO, &nonBlocking) != 0)
    throw std::runtime_error("no handle for a socket poller: " +
                             windowsErrorText(static_cast<DWORD>(WSAGetLastError())));
  wake_ = self.release();
}

SocketPoller::~SocketPoller() { ::closesocket(wake_); }

std::vector<std::size_t> SocketPoller::wait(std::span<const socket_t> sockets,
                                            std::chrono::milliseconds wait) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size() + 1);
  for (socket_t sock : sockets) fds.push_back({sock, POLLRDNORM, 0});
  fds.push_back({wake_, POLLRDNORM, 0});
  const int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 24 * 3600 * 1000));
  std::vector<std::size_t> ready;
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout) <= 0) return ready;
  if (fds.back().revents) {
    char drained[64];
    while (::recv(wake_, drained, sizeof drained, 0) > 0) {
    }
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (fds[i].revents) ready.push_back(i);
  }
  return ready;
}

void SocketPoller::wake() {
  const char one = 1;
  ::send(wake_, &one, 1, 0);
}

void cutSocket(socket_t sock) { ::shutdown(sock, SD_BOTH); }

void closeSocket(socket_t sock) {
  cutSocket(sock);
  ::closesocket(sock);
}

}  // namespace mirtal
