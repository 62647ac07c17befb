#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/reception.h"
#include "app/worker_pool.h"

namespace mirtal {

// How much of the server one connection may take. A connection carries exactly one request.
struct ConnectionLimits {
  // For the request line and headers from the moment the connection is accepted, and again
  // for the body once a worker has taken the request: a peer that sends nothing, or one byte
  // now and then, is cut off when it runs out.
  std::chrono::milliseconds requestTime = std::chrono::seconds(2);
  // The request line and headers; every connection waiting for its head may hold as much.
  std::size_t headBytes = 64 << 10;
  // The request line, headers and body together as they come over the wire.
  std::size_t requestBytes = 2 << 20;
  // Connections whose heads are not in yet; beyond it the one waiting longest is closed.
  std::size_t waitingConnections = 256;
  // From the first byte of an answer to its last.
  std::chrono::milliseconds answerTime = std::chrono::seconds(10);
  // The longest one write may wait for the reader to make room, streams included.
  std::chrono::milliseconds writeStall = std::chrono::seconds(5);
  // Paths whose answers are streams kept open on purpose: only the write stall bounds them.
  std::vector<std::string> streamPaths;
};

// An HTTP server that a local process cannot starve by holding connections open. A
// connection takes one of the workers only once its request head is in (the reception waits
// for heads on a thread of its own), serves that one request and is closed; the body must
// follow within the time and size limits, and the answer must be taken up by its reader in
// time. Workers start as requests need them, up to the number given.
class GuardedServer final : public httplib::Server {
 public:
  GuardedServer(ConnectionLimits limits, std::size_t workers);
  ~GuardedServer() override;

  // Binds to a port the system picks, with a queue of connections long enough that a burst of
  // them (anyone's) does not turn the next one away; the port, or -1.
  int bindToAnyPort(const std::string& host);

  // Stops listening and cuts every connection still open, so that no worker is left waiting
  // on a peer; returns once no worker runs. A handler still running finishes first, its
  // answer goes nowhere.
  void stopServing();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(socket_t sock, std::string received);
  // Whether the connection is to be served; it is then cut by stopServing() until released.
  bool admit(socket_t sock);
  void release(socket_t sock);

  const ConnectionLimits limits_;
  WorkerPool workers_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<socket_t> open_;
  Reception reception_;  // last: its thread hands heads to the workers
};

}  // namespace mirtal
