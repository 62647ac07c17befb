#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/server_socket.h"

namespace mirtal {

// Gathers the request heads of new connections on a thread of its own, so that a connection
// takes no worker before its request line and headers are in. A connection whose head does
// not come whole in time and within the size is closed, and so is the one waiting longest
// when too many wait: a burst of connections never uses up the process's handles.
class Reception {
 public:
  struct Limits {
    std::chrono::milliseconds time;  // for a head, from the moment its connection is taken
    std::size_t bytes;               // of a head
    std::size_t waiting;             // connections waiting at once
  };
  // Called on the reception's thread with a connection whose head is in: all its bytes so
  // far, through the blank line that ends the head and whatever came after it.
  using Arrived = std::function<void(socket_t sock, std::string received)>;

  Reception(Limits limits, Arrived arrived);
  ~Reception();
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  // Takes a new connection over; once stopped, closes it at once.
  void take(socket_t sock);
  // Closes every connection still waiting and takes no more.
  void stop();

 private:
  struct Waiting {
    socket_t sock;
    std::chrono::steady_clock::time_point deadline;
    std::string received;
  };

  void run(std::stop_token stop);
  void admitNew(std::vector<Waiting>& waiting);
  // Whether the connection is done waiting: its head is in and handed on, or it is closed.
  bool readMore(Waiting& w);

  const Limits limits_;
  const Arrived arrived_;
  SocketPoller poller_;
  std::mutex mu_;
  std::vector<socket_t> incoming_;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace mirtal
