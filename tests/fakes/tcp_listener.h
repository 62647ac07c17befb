#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "fakes/loopback_socket.h"

namespace mirtal::testing {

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
  void treat(socket_t connection);

  Behaviour behaviour_;
  std::uint16_t port_ = 0;
  socket_t listening_;
  SocketPoller poller_;
  std::atomic<int> accepted_ = 0;
  std::vector<socket_t> held_;
  std::jthread thread_;
};

}  // namespace mirtal::testing
