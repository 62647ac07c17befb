#pragma once

#include <chrono>

#include "util/error.h"

namespace mirtal {

// Whether a TCP connection to 127.0.0.1:port is accepted within the timeout.
bool loopbackAccepts(int port, std::chrono::milliseconds timeout);

// Opens a TCP listener on 127.0.0.1:port (0: a port the system picks), closes it at once and
// returns the port it had. Fails when the port is taken or cannot be listened on.
Result<int> listenLoopbackOnce(int port);

}  // namespace mirtal
