#pragma once

// The socket calls the network fakes are made of, on both systems, besides the server-side
// ones of platform/server_socket.h.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/server_socket.h"

namespace mirtal::testing {

// A TCP socket bound to a free port of 127.0.0.1, not yet listening; the port is set. Throws
// when the system has none to give.
socket_t boundLoopbackSocket(std::uint16_t& port);

// Starts listening with a queue of that length; throws when it cannot.
void startListening(socket_t sock, int queue);

// The next connection queued on the listening socket, or INVALID_SOCKET.
socket_t acceptQueued(socket_t listening);

// A TCP connection to 127.0.0.1:port, or INVALID_SOCKET.
socket_t connectLoopback(int port);

// Closes the socket so that the peer sees a reset instead of the end of the stream.
void closeWithReset(socket_t sock);

// Sends all of it; false once the peer has closed or reset the connection, or has taken
// nothing for 10 s.
bool sendAll(socket_t sock, const char* data, std::size_t size);

// Accepts connections on the listening socket until a stop is requested and the poller
// woken, handing each accepted socket to take.
void acceptUntilStopped(socket_t listening, SocketPoller& poller, std::stop_token stop,
                        const std::function<void(socket_t)>& take);

}  // namespace mirtal::testing
