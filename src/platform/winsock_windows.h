#pragma once

// What every Winsock user of the platform layer shares: starting Winsock, one owner of a
// socket, and readable errors.

#include <winsock2.h>

#include <string>
#include <string_view>
#include <utility>

namespace mirtal {

// Winsock serves a process only after WSAStartup; every function here that makes a socket
// calls this first. It starts Winsock once and leaves it running for the process's life.
void startWinsock();

// The system's own text for a Winsock or Win32 error code, in UTF-8.
std::string systemMessage(unsigned long code);

// UTF-8 text as the system's wide calls take it.
std::wstring toWide(std::string_view text);

class UniqueSocket {
 public:
  UniqueSocket() = default;
  // Takes sock, which may be INVALID_SOCKET (the failed call that was to make it).
  explicit UniqueSocket(SOCKET sock) : sock_(sock) {}
  UniqueSocket(UniqueSocket&& other) noexcept : sock_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }

  SOCKET get() const { return sock_; }
  explicit operator bool() const { return sock_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(sock_, INVALID_SOCKET); }
  void reset(SOCKET sock = INVALID_SOCKET) {
    if (SOCKET old = std::exchange(sock_, sock); old != INVALID_SOCKET) ::closesocket(old);
  }

 private:
  SOCKET sock_ = INVALID_SOCKET;
};

// A TCP socket whose handle no child process inherits; INVALID_SOCKET on failure, with the
// reason in WSAGetLastError().
UniqueSocket tcpSocket(int family);

}  // namespace mirtal
