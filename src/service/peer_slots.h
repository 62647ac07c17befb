#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace mirtal {

// Counts the connections each local account holds open and refuses one past the cap, so that
// one user cannot take up the service for the others.
class PeerSlots {
 public:
  // One open connection's place; given back when released or destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    void release();

   private:
    friend class PeerSlots;
    Slot(PeerSlots& owner, std::string peer) : owner_(&owner), peer_(std::move(peer)) {}

    PeerSlots* owner_;
    std::string peer_;
  };

  explicit PeerSlots(std::size_t perPeer) : perPeer_(perPeer) {}
  PeerSlots(const PeerSlots&) = delete;
  PeerSlots& operator=(const PeerSlots&) = delete;

  // A place for one more connection of the peer; nullopt when it already holds the cap.
  // The slots must be released before this object ends.
  std::optional<Slot> take(const std::string& peer);

 private:
  void giveBack(const std::string& peer);

  std::size_t perPeer_;
  std::mutex mu_;
  std::map<std::string, std::size_t> open_;
};

}  // namespace mirtal
