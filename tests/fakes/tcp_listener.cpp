#include "fakes/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mirtal::testing {

int boundLoopbackSocket(std::uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot bind a test socket");
  port = ntohs(addr.sin_port);
  return fd;
}

void acceptUntilStopped(int fd, int wake, std::stop_token stop, const std::function<void(int)>& take) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) continue;
    int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) take(connection);
  }
}

TcpListener::TcpListener(Behaviour behaviour) : behaviour_(behaviour) {
  fd_ = boundLoopbackSocket(port_);
  if (behaviour == Behaviour::refuse) return;
  if (listen(fd_, behaviour == Behaviour::neverAccept ? 0 : 16) != 0)
    throw std::runtime_error("cannot listen");
  if (behaviour == Behaviour::neverAccept) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread(
      [this](std::stop_token stop) { acceptUntilStopped(fd_, wake_, stop, [this](int c) { treat(c); }); });
}

TcpListener::~TcpListener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
  }
  for (int fd : held_) close(fd);
  close(fd_);
}

void TcpListener::treat(int conn) {
  ++accepted_;
  switch (behaviour_) {
    case Behaviour::hold:
      held_.push_back(conn);
      break;
    case Behaviour::reset: {
      linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // Let the client's first bytes arrive, so the reset meets a conversation under way.
      pollfd readable{conn, POLLIN, 0};
      poll(&readable, 1, 1000);
      close(conn);
      break;
    }
    case Behaviour::close: {
      // Read what the client sent first: closing with unread bytes would reset the connection
      // instead of ending it.
      pollfd readable{conn, POLLIN, 0};
      if (poll(&readable, 1, 1000) > 0) {
        char sink[4096];
        while (recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      close(conn);
      break;
    }
    default:
      close(conn);
      break;
  }
}

}  // namespace mirtal::testing
