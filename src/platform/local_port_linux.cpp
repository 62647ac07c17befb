#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/local_port.h"
#include "platform/unique_fd_linux.h"

namespace mirtal {

namespace {

UniqueFd tcpSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string withPort(const char* what, int port, int err) {
  return std::string(what) + " 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err);
}

}  // namespace

bool loopbackAccepts(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  UniqueFd s = tcpSocket();
  if (!s || ::fcntl(s.get(), F_SETFL, O_NONBLOCK) != 0) return false;
  sockaddr_in addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.get(), POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Result<int> listenLoopbackOnce(int port) {
  if (port < 0 || port > 65535) return fail("listen 127.0.0.1:" + std::to_string(port) + ": invalid port");
  UniqueFd s = tcpSocket();
  if (!s) return fail(withPort("listen", port, errno));
  // Like any server would: a port whose old connections linger in TIME_WAIT is free.
  int on = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 1) != 0)
    return fail(withPort("listen", port, errno));
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(withPort("listen", port, errno));
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace mirtal
