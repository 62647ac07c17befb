#include "state/hub.h"

namespace mirtal {

StateHub::StateHub(SessionStore store, std::string version) : store_(std::move(store)) {
  state_.Version = std::move(version);
}

void StateHub::load() {
  stored loaded = store_.load();
  std::lock_guard lock(mu_);
  record_ = std::move(loaded);
  state_.ServerID = record_.ServerID;
}

State StateHub::snapshot() const {
  std::lock_guard lock(mu_);
  State copy = state_;
  copy.HasConnected = record_.LastConnection.has_value();
  return copy;
}

std::string StateHub::token() const {
  std::lock_guard lock(mu_);
  return record_.Token;
}

void StateHub::emit() {
  std::lock_guard publishing(publishMu_);
  if (publisher_) publisher_(encodeState(snapshot()));
}

void StateHub::setPublisher(StatePublisher publisher) {
  std::lock_guard publishing(publishMu_);
  publisher_ = std::move(publisher);
}

std::string StateHub::setError(const Error& error) {
  std::string code = errorCode(error);
  update([&](State& state, stored&) { state.Error = code; });
  emit();
  return code;
}

}  // namespace mirtal
