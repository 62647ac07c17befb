#include "app/guarded_server.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/server_socket.h"

namespace mirtal {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// One connection as the library reads and writes it, starting with what the reception
// received. The library reads the request head a byte at a time, so what arrives is taken in
// blocks and handed out from a buffer.
class LimitedStream final : public httplib::Stream {
 public:
  LimitedStream(socket_t sock, const ConnectionLimits& limits, std::string received)
      : sock_(sock),
        limits_(limits),
        requestDeadline_(Clock::now() + limits.requestTime),
        received_(received.size()),
        buffer_(std::move(received)) {}

  // The answer is a stream kept open on purpose: the answer time does not bound it.
  void answerIsStream() { stream_ = true; }

  bool is_readable() const override {
    return begin_ < buffer_.size() || socketReady(sock_, SocketWait::read, until(requestDeadline_));
  }

  bool is_writable() const override { return socketReady(sock_, SocketWait::write, writeWait()); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == buffer_.size()) {
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, buffer_.size() - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // The library takes a short write for a failure in places, so a write sends all or fails.
  ssize_t write(const char* ptr, size_t size) override {
    if (!answerDeadline_) answerDeadline_ = Clock::now() + limits_.answerTime;
    for (std::size_t sent = 0; sent < size;) {
      if (!is_writable()) return -1;
      const ssize_t n = sendWhatFits(sock_, ptr + sent, size - sent);
      if (n <= 0) return -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    take(socketEnd(sock_, true), ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    take(socketEnd(sock_, false), ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  static void take(SocketEnd end, std::string& ip, int& port) {
    ip = std::move(end.ip);
    port = end.port;
  }

  ssize_t fill() {
    if (received_ >= limits_.requestBytes || !socketReady(sock_, SocketWait::read, until(requestDeadline_)))
      return -1;
    buffer_.resize(std::min<std::size_t>(limits_.requestBytes - received_, 4096));
    const ssize_t got = receiveArrived(sock_, buffer_.data(), buffer_.size());
    buffer_.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    begin_ = 0;
    received_ += buffer_.size();
    return got;
  }

  std::chrono::milliseconds writeWait() const {
    if (stream_ || !answerDeadline_) return limits_.writeStall;
    return std::min(limits_.writeStall, until(*answerDeadline_));
  }

  socket_t sock_;
  const ConnectionLimits& limits_;
  const Clock::time_point requestDeadline_;
  std::optional<Clock::time_point> answerDeadline_;
  bool stream_ = false;
  std::size_t received_;
  std::string buffer_;
  std::size_t begin_ = 0;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, std::size_t workers)
    : limits_(std::move(limits)),
      workers_(workers),
      reception_({limits_.requestTime, limits_.headBytes, limits_.waitingConnections},
                 [this](socket_t sock, std::string received) {
                   workers_.enqueue([this, sock, received = std::move(received)]() mutable {
                     serve(sock, std::move(received));
                   });
                 }) {
  // The library's own pool only hands each accepted connection to the reception.
  new_task_queue = [] { return new WorkerPool(1); };
}

GuardedServer::~GuardedServer() { stopServing(); }

int GuardedServer::bindToAnyPort(const std::string& host) {
  const int port = bind_to_any_port(host);
  // The library listens with a queue of five.
  if (port > 0) lengthenListenQueue(svr_sock_);
  return port;
}

void GuardedServer::stopServing() {
  stop();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (socket_t sock : open_) cutSocket(sock);
  }
  reception_.stop();
  workers_.shutdown();
}

bool GuardedServer::admit(socket_t sock) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  open_.insert(sock);
  return true;
}

// Forgotten before it is closed: stopServing() never cuts a handle that the system has
// given to someone else meanwhile.
void GuardedServer::release(socket_t sock) {
  std::lock_guard lock(mu_);
  open_.erase(sock);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  reception_.take(sock);
  return true;
}

void GuardedServer::serve(socket_t sock, std::string received) {
  if (admit(sock)) {
    LimitedStream stream(sock, limits_, std::move(received));
    bool closedByPeer = false;
    process_request(stream, true, closedByPeer, [&](httplib::Request& req) {
      if (std::ranges::find(limits_.streamPaths, req.path) != limits_.streamPaths.end())
        stream.answerIsStream();
    });
    release(sock);
  }
  closeSocket(sock);
}

}  // namespace mirtal
