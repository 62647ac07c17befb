#include "fakes/raw_connection.h"

#include <stdexcept>
#include <utility>

namespace mirtal::testing {

RawConnection::RawConnection(int port) : sock_(connectLoopback(port)) {
  if (sock_ == INVALID_SOCKET)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawConnection::~RawConnection() {
  if (sock_ != INVALID_SOCKET) closeSocket(sock_);
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : sock_(std::exchange(other.sock_, INVALID_SOCKET)),
      received_(std::move(other.received_)),
      ended_(other.ended_) {}

bool RawConnection::send(std::string_view bytes) { return sendAll(sock_, bytes.data(), bytes.size()); }

bool RawConnection::receiveMore(std::chrono::steady_clock::time_point deadline) {
  if (ended_) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!socketReady(sock_, SocketWait::read, left)) return false;
  char buffer[16384];
  const ssize_t n = receiveArrived(sock_, buffer, sizeof buffer);
  if (n <= 0) {
    ended_ = true;  // the end of the stream, or a reset
    return true;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool RawConnection::receive(std::string_view text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t at;
  while ((at = received_.find(text)) == std::string::npos) {
    if (!receiveMore(deadline)) return false;
  }
  received_.erase(0, at + text.size());
  return true;
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!ended_) {
    if (!receiveMore(deadline)) return std::nullopt;
  }
  return std::exchange(received_, {});
}

}  // namespace mirtal::testing
