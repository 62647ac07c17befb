#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/loopback_socket.h"

namespace mirtal::testing {

// A client's connection to a loopback server, driven byte by byte: requests that never end,
// bodies larger than the server takes, peers that say nothing.
class RawConnection {
 public:
  explicit RawConnection(int port);  // throws when nothing accepts
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;

  // False once the server has closed or reset the connection, or has taken nothing for 10 s.
  bool send(std::string_view bytes);
  // Reads until the text has arrived and drops what came up to its end; false when the
  // connection ends or the wait runs out first.
  bool receive(std::string_view text, std::chrono::milliseconds wait);
  // Everything the server sends until it ends the connection (after what receive() took);
  // nothing when it keeps the connection open past the wait.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds wait);

 private:
  // Waits for more to arrive until the deadline: false when nothing did.
  bool receiveMore(std::chrono::steady_clock::time_point deadline);

  socket_t sock_;
  std::string received_;
  bool ended_ = false;
};

}  // namespace mirtal::testing
