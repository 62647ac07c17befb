#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/server_socket.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

void lengthenListenQueue(socket_t listening) { ::listen(listening, SOMAXCONN); }

bool socketReady(socket_t sock, SocketWait what, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock, static_cast<short>(what == SocketWait::read ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up counts as ready: the read or write that follows reports it.
    return n > 0;
  }
}

ssize_t receiveArrived(socket_t sock, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t sendWhatFits(socket_t sock, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

SocketPoller::SocketPoller() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) throw std::runtime_error("no handle for a socket poller");
}

SocketPoller::~SocketPoller() { closeHandle(wake_); }

std::vector<std::size_t> SocketPoller::wait(std::span<const socket_t> sockets,
                                            std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size() + 1);
  for (socket_t sock : sockets) fds.push_back({sock, POLLIN, 0});
  fds.push_back({wake_, POLLIN, 0});
  const int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 24 * 3600 * 1000));
  std::vector<std::size_t> ready;
  if (::poll(fds.data(), fds.size(), timeout) <= 0) return ready;  // an interruption is a wait cut short
  if (fds.back().revents) {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (fds[i].revents) ready.push_back(i);
  }
  return ready;
}

void SocketPoller::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void cutSocket(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

void closeSocket(socket_t sock) {
  cutSocket(sock);
  closeHandle(sock);
}

}  // namespace mirtal
