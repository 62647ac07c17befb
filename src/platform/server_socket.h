#pragma once

// The socket calls a server's connection needs, on the handle the HTTP library accepted
// (`socket_t`: an int on Linux, a SOCKET on Windows). None of them blocks beyond its wait.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace mirtal {

// Lets a listening socket queue as many connections as the system allows, so that a burst of
// connections is not met with dropped handshakes (each retried a second or more later);
// where it cannot, the socket keeps the queue it has.
void lengthenListenQueue(socket_t listening);

enum class SocketWait { read, write };

// Whether the socket can be read (data or its end has arrived) or written within the wait;
// a wait of zero or less only looks.
bool socketReady(socket_t sock, SocketWait what, std::chrono::milliseconds wait);

// What has arrived, up to size bytes, without waiting: the count, 0 at the end of the
// stream, -1 on an error or when nothing is there.
ssize_t receiveArrived(socket_t sock, char* buffer, std::size_t size);

// As much of the data as the socket takes now: the count, -1 on an error or when it takes
// nothing. Never raises SIGPIPE.
ssize_t sendWhatFits(socket_t sock, const char* data, std::size_t size);

// Ends both directions, so that a thread waiting on the socket wakes; the handle stays open.
void cutSocket(socket_t sock);

// Ends both directions and closes the handle.
void closeSocket(socket_t sock);

// Waits on many sockets at once for something to read, on one thread; any thread may wake it.
class SocketPoller {
 public:
  SocketPoller();  // throws when the system has no handle to spare for the wake-up
  ~SocketPoller();
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // The positions of the sockets that can be read (data or their end has arrived), once one
  // can, wake() is called or the wait runs out.
  std::vector<std::size_t> wait(std::span<const socket_t> sockets, std::chrono::milliseconds wait);
  void wake();

 private:
  // What wake() makes readable: an event descriptor on Linux, a socket on Windows.
  socket_t wake_;
};

// The numeric address and port of the peer, or of this end.
struct SocketEnd {
  std::string ip;
  int port = -1;
};
SocketEnd socketEnd(socket_t sock, bool peer);

}  // namespace mirtal
