#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
  void tunnel(std::stop_token stop, int client);

  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> tunnels_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace mirtal::testing
