#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

namespace mirtal::testing {

// A socket bound to a free loopback port, not yet listening; the port is set.
int boundLoopbackSocket(std::uint16_t& port);

// Accepts connections on the listening socket until a stop is requested and the wake
// eventfd written, handing each accepted socket to take.
void acceptUntilStopped(int fd, int wake, std::stop_token stop, const std::function<void(int)>& take);

// A TCP listener on 127.0.0.1 that treats every connection it accepts the same way.
class TcpListener {
 public:
  enum class Behaviour {
    hold,         // accepts and keeps the connection open without a word
    close,        // accepts, takes what the peer sent first, and closes: the peer sees the
                  // end of the stream, never a reset
    reset,        // accepts and resets the connection
    neverAccept,  // listens with the smallest queue and never accepts: once the queue is
                  // full, new connections wait unanswered
    refuse        // holds the port without listening: every connection is refused
  };

  explicit TcpListener(Behaviour behaviour);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void treat(int connection);

  Behaviour behaviour_;
  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::vector<int> held_;
  std::jthread thread_;
};

}  // namespace mirtal::testing
