#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/loopback_socket.h"

namespace mirtal::testing {

// A small HTTP proxy on 127.0.0.1 that tunnels CONNECT requests to loopback ports and
// counts them, to see which requests went through a proxy.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  int tunnels() const { return tunnels_; }

 private:
  // One client's connection, served on a thread of its own that the poller wakes to stop.
  struct Tunnel {
    SocketPoller poller;
    std::jthread thread;
  };

  void tunnel(std::stop_token stop, SocketPoller& poller, socket_t client);

  std::uint16_t port_ = 0;
  socket_t listening_;
  SocketPoller poller_;
  std::atomic<int> tunnels_ = 0;
  std::mutex mu_;
  std::vector<std::unique_ptr<Tunnel>> connections_;
  std::jthread acceptor_;
};

}  // namespace mirtal::testing
