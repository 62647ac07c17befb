#include "fakes/tcp_listener.h"

#include <chrono>

namespace mirtal::testing {

TcpListener::TcpListener(Behaviour behaviour)
    : behaviour_(behaviour), listening_(boundLoopbackSocket(port_)) {
  if (behaviour == Behaviour::refuse) return;
  startListening(listening_, behaviour == Behaviour::neverAccept ? 0 : 16);
  if (behaviour == Behaviour::neverAccept) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    acceptUntilStopped(listening_, poller_, stop, [this](socket_t c) { treat(c); });
  });
}

TcpListener::~TcpListener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    poller_.wake();
    thread_.join();
  }
  for (socket_t sock : held_) closeSocket(sock);
  closeSocket(listening_);
}

void TcpListener::treat(socket_t connection) {
  ++accepted_;
  switch (behaviour_) {
    case Behaviour::hold:
      held_.push_back(connection);
      break;
    case Behaviour::reset:
      // Let the client's first bytes arrive, so the reset meets a conversation under way.
      socketReady(connection, SocketWait::read, std::chrono::seconds(1));
      closeWithReset(connection);
      break;
    case Behaviour::close:
      // Read what the client sent first: closing with unread bytes would reset the connection
      // instead of ending it.
      if (socketReady(connection, SocketWait::read, std::chrono::seconds(1))) {
        char sink[4096];
        while (receiveArrived(connection, sink, sizeof sink) > 0) {
        }
      }
      closeSocket(connection);
      break;
    default:
      closeSocket(connection);
      break;
  }
}

}  // namespace mirtal::testing
