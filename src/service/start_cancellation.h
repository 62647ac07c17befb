#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace mirtal {

// Lets a "stop" overtake the starts queued at the service's operation lock: a start that a stop
// came after, or that reaches the lock while a stop is waiting for it, never begins, and the
// start under way is called off while it waits for its core. Starts among themselves keep the
// order of the lock.
class StartCancellation {
 public:
  // What a start saw when it came, before it waits for the operation lock.
  struct Arrival {
    std::uint64_t stopsSeen;
  };

  // A stop from its arrival until it has run.
  class [[nodiscard]] PendingStop {
   public:
    explicit PendingStop(StartCancellation& owner) : owner_(owner) {}
    PendingStop(const PendingStop&) = delete;
    PendingStop& operator=(const PendingStop&) = delete;
    ~PendingStop() { owner_.stopDone(); }

   private:
    StartCancellation& owner_;
  };

  Arrival startArrives();
  // Called under the operation lock: the context the start's core runs under, or nullopt when
  // a stop has overtaken the start.
  std::optional<Context> startBegins(Arrival arrival);
  // Calls off the start under way; no start begins until the stop has run.
  PendingStop stopArrives();

 private:
  void stopDone();

  std::mutex mu_;  // guards the fields below
  std::uint64_t stopsArrived_ = 0;
  std::size_t stopsPending_ = 0;
  Context latestStart_;  // of the start that began last; calling off one that has ended does nothing
};

}  // namespace mirtal
