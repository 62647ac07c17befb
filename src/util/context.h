#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "util/error.h"

namespace mirtal {

// Cancellation plus an optional deadline, handed down to every network call, probe and wait.
// A derived context ends when its parent ends; cancelling it never touches the parent.
// Copies share one state: cancelling a copy cancels them all.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context: it ends only when cancelled.
  Context();

  Context withCancel() const;
  Context withTimeout(Clock::duration timeout) const;
  Context withDeadline(Clock::time_point deadline) const;

  // Ends this context and everything derived from it with the error "canceled".
  void cancel() const;

  bool done() const;
  // "canceled" or "deadline_exceeded" once the context has ended.
  std::optional<Error> err() const;
  Status check() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline, never negative; nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;

  // Waits for the given time or until the context ends; false when it ended first.
  bool sleepFor(Clock::duration d) const;

  struct State;
  // Keeps a callback registered; destroying it unregisters the callback and waits for a
  // run of it that is already under way on another thread.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, unsigned long long id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    std::weak_ptr<State> state_;
    unsigned long long id_ = 0;
  };

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirtal
