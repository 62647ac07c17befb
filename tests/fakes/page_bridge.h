#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirtal::testing {

// The page's side of a running client's bridge: the one-time address traded for the session
// cookie, the bound methods called as the page calls them, and every "state" snapshot of the
// event stream kept in the order it came.
class PageBridge {
 public:
  using State = nlohmann::json;

  // Throws when the address is not the client's or the client refuses to trade it.
  explicit PageBridge(const std::string& oneTimeAddress) {
    const auto portAt = oneTimeAddress.rfind(':') + 1;
    const auto pathAt = oneTimeAddress.find('/', portAt);
    if (portAt == 0 || pathAt == std::string::npos)
      throw std::runtime_error("not a page address: " + oneTimeAddress);
    port_ = std::stoi(oneTimeAddress.substr(portAt, pathAt - portAt));
    httplib::Client client("127.0.0.1", port_);
    const auto end = oneTimeAddress.find_last_not_of("\r\n") + 1;
    auto traded = client.Get(oneTimeAddress.substr(pathAt, end - pathAt));
    const std::string setCookie = traded ? traded->get_header_value("Set-Cookie") : "";
    if (setCookie.empty()) throw std::runtime_error("the client kept its session cookie");
    headers_ = {{"Cookie", setCookie.substr(0, setCookie.find(';'))},
                {"Origin", oneTimeAddress.substr(0, pathAt)}};
    events_ = std::jthread([this] { readEvents(); });
  }
  ~PageBridge() {
    // The stream ends when the client goes; a client still running is cut off here.
    std::unique_lock lock(mu_);
    leaving_ = true;
    while (!streamEnded_) {
      if (stream_) stream_->stop();
      arrived_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // The method's result as the page receives it; throws when the call itself fails. A call
  // runs as long as the method does (a connect attempt takes seconds).
  nlohmann::json call(const std::string& method, nlohmann::json args = nlohmann::json::array()) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::minutes(2));
    const nlohmann::json body = {{"method", method}, {"args", std::move(args)}};
    auto answer = client.Post("/bridge/call", headers_, body.dump(), "application/json");
    if (!answer) throw std::runtime_error(method + ": " + httplib::to_string(answer.error()));
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    if (answer->status != 200 || !parsed.is_object() || !parsed.contains("result"))
      throw std::runtime_error(method + ": " + std::to_string(answer->status) + " " + answer->body);
    return parsed["result"];
  }

  // How many snapshots have arrived so far: a mark to look for later ones from.
  std::size_t statesSeen() const {
    std::lock_guard lock(mu_);
    return states_.size();
  }
  std::vector<State> statesSince(std::size_t mark) const {
    std::lock_guard lock(mu_);
    return {states_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, states_.size())), states_.end()};
  }

  // The first snapshot since the mark that passes the test, waiting for it up to the limit.
  std::optional<State> waitForState(std::size_t mark, const std::function<bool(const State&)>& passes,
                                    std::chrono::milliseconds within) const {
    std::unique_lock lock(mu_);
    std::optional<State> found;
    arrived_.wait_for(lock, within, [&] {
      for (std::size_t i = mark; i < states_.size() && !found; ++i)
        if (passes(states_[i])) found = states_[i];
      return found.has_value() || streamEnded_;
    });
    return found;
  }

  // The snapshot that completes the phases in order since the mark (other phases may come
  // between them), waiting for it up to the limit.
  std::optional<State> waitForPhases(std::size_t mark, const std::vector<std::string>& phases,
                                     std::chrono::milliseconds within) const {
    std::unique_lock lock(mu_);
    std::optional<State> reached;
    arrived_.wait_for(lock, within, [&] {
      std::size_t next = 0;
      for (std::size_t i = mark; i < states_.size() && !reached; ++i)
        if (states_[i].value("phase", "") == phases[next] && ++next == phases.size()) reached = states_[i];
      return reached.has_value() || streamEnded_;
    });
    return reached;
  }

  // The phases the client moved through since the mark, each once however many snapshots it
  // lasted. Snapshots still in the phase of the one before the mark do not count: a change made
  // before the mark can reach the stream after it.
  std::vector<std::string> phasesSince(std::size_t mark) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> phases;
    std::string last = mark > 0 && mark <= states_.size() ? states_[mark - 1].value("phase", "") : "";
    for (std::size_t i = mark; i < states_.size(); ++i)
      if (std::string phase = states_[i].value("phase", ""); phase != last) {
        phases.push_back(phase);
        last = phase;
      }
    return phases;
  }

 private:
  void readEvents() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::minutes(10));
    bool leaving;
    {
      std::lock_guard lock(mu_);
      stream_ = &client;
      leaving = leaving_;
    }
    std::string pending;
    if (!leaving)
      client.Get("/bridge/events", headers_, [&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::lock_guard lock(mu_);
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
          keepState(pending.substr(0, end));
          pending.erase(0, end + 2);
        }
        arrived_.notify_all();
        return !leaving_;
      });
    std::lock_guard lock(mu_);
    stream_ = nullptr;
    streamEnded_ = true;
    arrived_.notify_all();
  }

  // One frame of the stream; only "state" events count, and comments are skipped.
  void keepState(const std::string& frame) {
    const std::string head = "event: state\ndata: ";
    if (!frame.starts_with(head)) return;
    auto state = nlohmann::json::parse(frame.substr(head.size()), nullptr, false);
    if (state.is_object()) states_.push_back(std::move(state));
  }

  int port_ = 0;
  httplib::Headers headers_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<State> states_;
  httplib::Client* stream_ = nullptr;
  bool streamEnded_ = false;
  bool leaving_ = false;
  std::jthread events_;  // last: started once the rest is in place
};

}  // namespace mirtal::testing
