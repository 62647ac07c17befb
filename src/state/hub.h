#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "state/state.h"
#include "state/store.h"
#include "util/error.h"
#include "util/json_text.h"

namespace mirtal {

// Where snapshots go: the page's "state" event.
using StatePublisher = std::function<void(const JsonText& snapshot)>;

// The one owner of the page's snapshot and of the stored record. Every change runs inside
// update, under the state lock, and a change gets no way to keep that lock across a request
// or a wait; emit hands the page snapshots in the order the changes happened.
class StateHub {
 public:
  StateHub(SessionStore store, std::string version);
  StateHub(const StateHub&) = delete;
  StateHub& operator=(const StateHub&) = delete;

  // Runs fn(State&, stored&) under the state lock and returns what it returns.
  template <class Fn>
  decltype(auto) update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_, record_);
  }

  // Runs fn(State&, stored&) under the state lock and writes the record before letting the
  // lock go, so that the file always holds the last change's record.
  template <class Fn>
  void updateAndSave(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(state_, record_);
    store_.save(record_);
  }

  // The same, but the record is written only when fn returns true; returns what fn returned.
  template <class Fn>
  bool updateAndSaveIf(Fn&& fn) {
    std::lock_guard lock(mu_);
    bool changed = fn(state_, record_);
    if (changed) store_.save(record_);
    return changed;
  }

  // Reads the record from its file; the chosen server shows in the snapshot from then on.
  void load();
  State snapshot() const;
  std::string token() const;
  const SessionStore& store() const { return store_; }

  // Sends the current snapshot to the publisher; none set: nothing happens.
  void emit();
  void setPublisher(StatePublisher publisher);
  // Shows an error's code on the page, emits, and returns the code.
  std::string setError(const Error& error);

 private:
  SessionStore store_;
  mutable std::mutex mu_;
  State state_;
  stored record_;

  // Taken before the state lock, never inside it. A snapshot is taken and sent under it, so
  // two emits can never overtake each other: whatever the page received last is the newest.
  std::mutex publishMu_;
  StatePublisher publisher_;
};

}  // namespace mirtal
