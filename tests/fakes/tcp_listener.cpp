#include "fakes/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mirtal::testing {

namespace {

// A socket bound to a free loopback port.
int boundSocket(std::uint16_t& port) {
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

}  // namespace

TcpListener::TcpListener(Behaviour behaviour) : behaviour_(behaviour) {
  fd_ = boundSocket(port_);
  if (behaviour == Behaviour::refuse) return;
  if (listen(fd_, behaviour == Behaviour::neverAccept ? 0 : 16) != 0)
    throw std::runtime_error("cannot listen");
  if (behaviour == Behaviour::neverAccept) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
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

void TcpListener::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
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
      default:
        close(conn);
        break;
    }
  }
}

}  // namespace mirtal::testing
