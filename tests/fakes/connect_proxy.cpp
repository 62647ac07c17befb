#include "fakes/connect_proxy.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

namespace mirtal::testing {

namespace {

constexpr auto kForever = std::chrono::hours(24);

}  // namespace

ConnectProxy::ConnectProxy() : listening_(boundLoopbackSocket(port_)) {
  startListening(listening_, 16);
  acceptor_ = std::jthread([this](std::stop_token stop) {
    acceptUntilStopped(listening_, poller_, stop, [this](socket_t client) {
      std::lock_guard lock(mu_);
      auto& served = *connections_.emplace_back(std::make_unique<Tunnel>());
      served.thread =
          std::jthread([this, &served, client](std::stop_token s) { tunnel(s, served.poller, client); });
    });
  });
}

ConnectProxy::~ConnectProxy() {
  acceptor_.request_stop();
  poller_.wake();
  acceptor_.join();
  for (auto& served : connections_) {
    served->thread.request_stop();
    served->poller.wake();
  }
  connections_.clear();
  closeSocket(listening_);
}

void ConnectProxy::tunnel(std::stop_token stop, SocketPoller& poller, socket_t client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    if (poller.wait(std::span(&client, 1), kForever).empty() || stop.stop_requested()) break;
    const ssize_t n = receiveArrived(client, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  int port = 0;
  socket_t upstream = INVALID_SOCKET;
  if (std::sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port) == 1) upstream = connectLoopback(port);
  if (upstream == INVALID_SOCKET) {
    const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, refusal, sizeof refusal - 1);
    closeSocket(client);
    return;
  }
  ++tunnels_;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  sendAll(client, ok, sizeof ok - 1);
  const std::array<socket_t, 2> ends = {client, upstream};
  while (!stop.stop_requested()) {
    const auto ready = poller.wait(ends, kForever);
    if (ready.empty()) break;
    const socket_t from = ends[ready.front()];
    const socket_t to = from == client ? upstream : client;
    const ssize_t n = receiveArrived(from, buffer, sizeof buffer);
    if (n <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(n))) break;
  }
  closeSocket(upstream);
  closeSocket(client);
}

}  // namespace mirtal::testing
