#include "service/peer_slots.h"

#include <utility>

namespace mirtal {

PeerSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), peer_(std::move(other.peer_)) {}

PeerSlots::Slot& PeerSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

void PeerSlots::Slot::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->giveBack(peer_);
}

std::optional<PeerSlots::Slot> PeerSlots::take(const std::string& peer) {
  std::lock_guard lock(mu_);
  std::size_t& open = open_[peer];
  if (open >= perPeer_) {
    if (open == 0) open_.erase(peer);
    return std::nullopt;
  }
  ++open;
  return Slot(*this, peer);
}

void PeerSlots::giveBack(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = open_.find(peer);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace mirtal
