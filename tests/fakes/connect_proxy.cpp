#include "fakes/connect_proxy.h"

#include "fakes/raw_connection.h"
#include "fakes/tcp_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace mirtal::testing {

ConnectProxy::ConnectProxy() {
  fd_ = boundLoopbackSocket(port_);
  if (listen(fd_, 16) != 0) throw std::runtime_error("cannot start the test proxy");
  wake_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::jthread([this](std::stop_token stop) {
    acceptUntilStopped(fd_, wake_, stop, [this](int client) {
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, client](std::stop_token s) { tunnel(s, client); });
    });
  });
}

ConnectProxy::~ConnectProxy() {
  acceptor_.request_stop();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) c.request_stop();
  }
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  acceptor_.join();
  connections_.clear();
  close(wake_);
  close(fd_);
}

void ConnectProxy::tunnel(std::stop_token stop, int client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents || stop.stop_requested()) break;
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  int port = 0;
  int upstream = -1;
  if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port) == 1) upstream = connectLoopback(port);
  if (upstream < 0) {
    const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refusal, sizeof refusal - 1);
    close(client);
    return;
  }
  ++tunnels_;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  sendAll(client, ok, sizeof ok - 1);
  while (!stop.stop_requested()) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || fds[2].revents) break;
    int from = fds[0].revents ? client : upstream;
    int to = from == client ? upstream : client;
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || !sendAll(to, buffer, static_cast<size_t>(n))) break;
  }
  close(upstream);
  close(client);
}

}  // namespace mirtal::testing
