#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mirtal {

// How much of the server one connection may take. A connection carries exactly one request.
struct ConnectionLimits {
  // From the moment a worker takes the connection until its request line, headers and body
  // are in: a peer that sends nothing, or one byte now and then, is cut off when it runs out.
  std::chrono::milliseconds requestTime = std::chrono::seconds(2);
  // The request line, headers and body together as they come over the wire.
  std::size_t requestBytes = 2 << 20;
  // From the first byte of an answer to its last.
  std::chrono::milliseconds answerTime = std::chrono::seconds(10);
  // The longest one write may wait for the reader to make room, streams included.
  std::chrono::milliseconds writeStall = std::chrono::seconds(5);
  // Paths whose answers are streams kept open on purpose: only the write stall bounds them.
  std::vector<std::string> streamPaths;
};

// An HTTP server that a local process cannot starve by holding connections open: every
// connection serves one request and is closed, a request must arrive whole within the time
// and size limits, and an answer must be taken up by its reader in time. The workers are
// the library's own pool, sized by the owner through new_task_queue.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits) : limits_(std::move(limits)) {}

  // Binds to a port the system picks, with a queue of connections long enough that a burst of
  // them (anyone's) does not turn the next one away; the port, or -1.
  int bindToAnyPort(const std::string& host);

  // Stops listening and cuts every connection still open, so that no worker is left waiting
  // on a peer; a handler still running finishes, its answer goes nowhere.
  void stopServing();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Whether the connection is to be served; it is then cut by stopServing() until released.
  bool admit(socket_t sock);
  void release(socket_t sock);

  const ConnectionLimits limits_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<socket_t> open_;
};

}  // namespace mirtal
