#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_socket.h"

namespace mirtal::testing {

// An HTTP server on 127.0.0.1 that answers each request it reads with the next scripted
// bytes, exactly as written, to see how a client reads answers and uses its connections.
class ScriptedHttpServer {
 public:
  struct Reply {
    std::string bytes;   // empty: no answer at all
    bool close = false;  // the server closes the connection after these bytes
  };

  // After the last reply, the server reads requests and answers nothing.
  explicit ScriptedHttpServer(std::vector<Reply> replies);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // The heads of the requests read so far, in their order.
  std::vector<std::string> requests() const;

 private:
  void serve(std::stop_token stop, socket_t connection);
  // Reads one request (head, and the body its Content-Length names); false when the
  // connection ended or the server is stopping.
  bool readRequest(std::stop_token stop, socket_t connection, std::string& pending);

  std::vector<Reply> replies_;
  std::size_t next_ = 0;
  std::uint16_t port_ = 0;
  socket_t listening_;
  SocketPoller poller_;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace mirtal::testing
