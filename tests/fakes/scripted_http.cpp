#include "fakes/scripted_http.h"

#include <chrono>
#include <span>

#include "util/text.h"

namespace mirtal::testing {

ScriptedHttpServer::ScriptedHttpServer(std::vector<Reply> replies)
    : replies_(std::move(replies)), listening_(boundLoopbackSocket(port_)) {
  startListening(listening_, 16);
  // One connection at a time, on the accepting thread: the script is read in one order.
  thread_ = std::jthread([this](std::stop_token stop) {
    acceptUntilStopped(listening_, poller_, stop, [this, stop](socket_t connection) {
      ++connections_;
      serve(stop, connection);
    });
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  thread_.request_stop();
  poller_.wake();
  thread_.join();
  closeSocket(listening_);
}

std::vector<std::string> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ScriptedHttpServer::readRequest(std::stop_token stop, socket_t connection, std::string& pending) {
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
    if (poller_.wait(std::span(&connection, 1), std::chrono::hours(24)).empty() || stop.stop_requested())
      return false;
    char block[16 * 1024];
    const ssize_t n = receiveArrived(connection, block, sizeof block);
    if (n <= 0) return false;
    pending.append(block, static_cast<std::size_t>(n));
  }
}

void ScriptedHttpServer::serve(std::stop_token stop, socket_t connection) {
  std::string pending;
  while (readRequest(stop, connection, pending)) {
    if (next_ == replies_.size()) continue;
    const Reply& reply = replies_[next_++];
    sendAll(connection, reply.bytes.data(), reply.bytes.size());
    if (reply.close) break;
  }
  closeSocket(connection);
}

}  // namespace mirtal::testing
