#include "service/start_cancellation.h"

namespace mirtal {

StartCancellation::Arrival StartCancellation::startArrives() {
  std::lock_guard lock(mu_);
  return {stopsArrived_};
}

std::optional<Context> StartCancellation::startBegins(Arrival arrival) {
  std::lock_guard lock(mu_);
  if (stopsPending_ > 0 || stopsArrived_ != arrival.stopsSeen) return std::nullopt;
  latestStart_ = Context();
  return latestStart_;
}

StartCancellation::PendingStop StartCancellation::stopArrives() {
  Context running;
  {
    std::lock_guard lock(mu_);
    ++stopsArrived_;
    ++stopsPending_;
    running = latestStart_;
  }
  running.cancel();
  return PendingStop(*this);
}

void StartCancellation::stopDone() {
  std::lock_guard lock(mu_);
  --stopsPending_;
}

}  // namespace mirtal
