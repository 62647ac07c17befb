#include "app/reception.h"

#include <algorithm>

namespace mirtal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndOfHead = "\r\n\r\n";

}  // namespace

Reception::Reception(Limits limits, Arrived arrived)
    : limits_(limits), arrived_(std::move(arrived)), thread_([this](std::stop_token stop) { run(stop); }) {}

Reception::~Reception() { stop(); }

void Reception::take(socket_t sock) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      incoming_.push_back(sock);
      sock = INVALID_SOCKET;
    }
  }
  if (sock != INVALID_SOCKET) return closeSocket(sock);
  poller_.wake();
}

void Reception::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  thread_.request_stop();
  poller_.wake();
  if (thread_.joinable()) thread_.join();
}

void Reception::admitNew(std::vector<Waiting>& waiting) {
  std::vector<socket_t> fresh;
  {
    std::lock_guard lock(mu_);
    fresh.swap(incoming_);
  }
  const auto deadline = Clock::now() + limits_.time;
  for (socket_t sock : fresh) waiting.push_back({sock, deadline, {}});
  // The longest waiting go first: a page's own request is whole within moments of its
  // connection, so only connections that have said little for long are let go.
  if (waiting.size() > limits_.waiting) {
    const auto excess = static_cast<std::ptrdiff_t>(waiting.size() - limits_.waiting);
    for (auto it = waiting.begin(); it != waiting.begin() + excess; ++it) closeSocket(it->sock);
    waiting.erase(waiting.begin(), waiting.begin() + excess);
  }
}

bool Reception::readMore(Waiting& w) {
  const std::size_t before = w.received.size();
  w.received.resize(std::min(limits_.bytes, before + 4096));
  const ssize_t got = receiveArrived(w.sock, w.received.data() + before, w.received.size() - before);
  w.received.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) {
    closeSocket(w.sock);
    return true;
  }
  const std::size_t searchFrom = before < kEndOfHead.size() ? 0 : before - kEndOfHead.size() + 1;
  if (w.received.find(kEndOfHead, searchFrom) != std::string::npos) {
    arrived_(w.sock, std::move(w.received));
    return true;
  }
  if (w.received.size() >= limits_.bytes) {
    closeSocket(w.sock);
    return true;
  }
  return false;
}

void Reception::run(std::stop_token stop) {
  std::vector<Waiting> waiting;
  std::vector<socket_t> socks;
  while (!stop.stop_requested()) {
    admitNew(waiting);
    socks.clear();
    auto nearest = Clock::now() + std::chrono::hours(24);
    for (const auto& w : waiting) {
      socks.push_back(w.sock);
      nearest = std::min(nearest, w.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now());
    std::vector<bool> done(waiting.size(), false);
    for (std::size_t i : poller_.wait(socks, wait)) done[i] = readMore(waiting[i]);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!done[i] && waiting[i].deadline <= now) {
        closeSocket(waiting[i].sock);
        done[i] = true;
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (!done[i]) waiting[kept++] = std::move(waiting[i]);
    }
    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(kept), waiting.end());
  }
  admitNew(waiting);
  for (const auto& w : waiting) closeSocket(w.sock);
}

}  // namespace mirtal
