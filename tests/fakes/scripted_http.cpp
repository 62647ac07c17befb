#include "fakes/scripted_http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "fakes/raw_connection.h"
#include "fakes/tcp_listener.h"
#include "util/text.h"

namespace mirtal::testing {

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
  fd_ = boundLoopbackSocket(port_);
  if (listen(fd_, 16) != 0) throw std::runtime_error("cannot listen");
  wake_ = eventfd(0, EFD_CLOEXEC);
  // One connection at a time, on the accepting thread: the script is read in one order.
  thread_ = std::jthread([this](std::stop_token stop) {
    acceptUntilStopped(fd_, wake_, stop, [this, stop](int connection) {
      ++connections_;
      serve(stop, connection);
    });
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  thread_.request_stop();
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  close(fd_);
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedHttpServer::readRequest(std::stop_token stop, int connection, std::string& pending) {
  while (true) {
    if (const auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      std::size_t length = 0;
      const std::string lower = toLowerAscii(head);
      if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
      if (pending.size() >= end + 4 + length) {
        pending.erase(0, end + 4 + length);
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(head));
        return true;
      }
    }
    pollfd fds[2] = {{connection, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents || stop.stop_requested()) return false;
    char block[16 * 1024];
    const ssize_t n = recv(connection, block, sizeof block, 0);
    if (n <= 0) return false;
    pending.append(block, static_cast<std::size_t>(n));
  }
}

void ScriptedHttpServer::serve(std::stop_token stop, int connection) {
  std::string pending;
  while (readRequest(stop, connection, pending)) {
    if (next_ == replies_.size()) continue;
    const Reply& reply = replies_[next_++];
    sendAll(connection, reply.bytes.data(), reply.bytes.size());
    if (reply.close) break;
  }
  close(connection);
}

}  // namespace mirtal::testing
