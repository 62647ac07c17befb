#include "fakes/loopback_socket.h"

#include <chrono>
#include <span>

namespace mirtal::testing {

bool sendAll(socket_t sock, const char* data, std::size_t size) {
  while (size > 0) {
    if (!socketReady(sock, SocketWait::write, std::chrono::seconds(10))) return false;
    const ssize_t n = sendWhatFits(sock, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void acceptUntilStopped(socket_t listening, SocketPoller& poller, std::stop_token stop,
                        const std::function<void(socket_t)>& take) {
  while (!stop.stop_requested()) {
    if (poller.wait(std::span(&listening, 1), std::chrono::hours(24)).empty()) continue;
    if (socket_t connection = acceptQueued(listening); connection != INVALID_SOCKET) take(connection);
  }
}

}  // namespace mirtal::testing
