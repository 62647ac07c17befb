#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.h"
#include "util/jsonread.h"

namespace mirtal::testing {

// Records what the back end asks of the window, and the events it sends to the page.
class FakeShell : public ShellContext {
 public:
  void emitEvent(const std::string& name, const JsonText& payload) override {
    auto parsed = readJson(payload.text);
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, parsed.value_or(nlohmann::json("not JSON: " + payload.text))});
    }
    cv_.notify_all();
  }
  void showWindow() override { record("show"); }
  void hideWindow() override { record("hide"); }
  void unminimiseWindow() override { record("unminimise"); }
  void quit() override { record("quit"); }
  Status openURL(const std::string& address) override {
    record("open " + address);
    return {};
  }

  // The "state" snapshots the page has received, in order.
  std::vector<nlohmann::json> states() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> found;
    for (const auto& [name, payload] : events_)
      if (name == "state") found.push_back(payload);
    return found;
  }
  // How many "state" snapshots the page has received so far.
  std::size_t stateCount() {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [](const auto& event) { return event.first == "state"; }));
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (a few seconds at most) until the window has been asked for `call`.
  bool waitForCall(const std::string& call) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  // How many events of this name the page has received so far.
  std::size_t eventCount(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::count_if(events_.begin(), events_.end(), [&](const auto& event) { return event.first == name; });
  }
  // Waits (a few seconds at most) for a "state" event that satisfies pred, and returns it.
  template <class Pred>
  nlohmann::json waitForState(Pred pred) {
    std::unique_lock lock(mu_);
    nlohmann::json found;
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& [name, payload] : events_)
        if (name == "state" && pred(payload)) return found = payload, true;
      return false;
    });
    return found;
  }

 private:
  void record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> calls_;
};

}  // namespace mirtal::testing
