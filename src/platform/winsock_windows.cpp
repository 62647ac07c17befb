#include "platform/winsock_windows.h"

namespace mirtal {

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // Without Winsock every socket call fails with WSANOTINITIALISED, which names the cause.
  (void)started;
}

UniqueSocket tcpSocket(int family) {
  startWinsock();
  return UniqueSocket(WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace mirtal
