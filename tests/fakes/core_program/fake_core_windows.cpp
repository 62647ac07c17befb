#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "fakes/core_program/fake_core_system.h"

// Handles are not numbered as descriptors are; what a child inherits is the process tests' business.
std::string openDescriptors() { return "-"; }

bool listenOnLoopback(int port) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return false;
  // Without SO_REUSEADDR, which on Windows would let this socket share a port that another holds.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(sock, 16) == 0;
}

// A Windows child is stopped by termination, which no program can refuse.
void ignoreStopRequests() {}

int processId() { return static_cast<int>(GetCurrentProcessId()); }

void waitUntilKilled() {
  for (;;) Sleep(INFINITE);
}
