#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "state/hub.h"
#include "util/context.h"

namespace mirtal {

inline constexpr std::size_t kInboxSize = 20;
inline constexpr std::size_t kToastsPerCheck = 3;

// Shows a desktop notification (title, body).
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

// A notice's id as a whole number; a missing or non-numeric id counts as 0.
std::int64_t noticeId(const Table& notice);

// The objects among an Inbox answer's "items", in the answer's order.
std::vector<Table> inboxItems(const Table& answer);

// New items in front of the notices already held, every id kept once (its first occurrence),
// at most kInboxSize entries.
std::vector<Table> mergeNotices(const std::vector<Table>& fresh, const std::vector<Table>& held);

// When the inbox is first checked after start-up, and how often after that.
struct InboxTimings {
  std::chrono::milliseconds firstAfter{15'000};
  std::chrono::milliseconds every{600'000};
};

// The notices inbox: a few recent notices for the page, an unread badge, and toasts for the
// ones that arrived since the last look.
class Inbox {
 public:
  Inbox(StateHub& hub, std::shared_ptr<const API> api, InboxTimings timings, Context life, Notifier notify);

  // Checks at the times given while signed in, until life ends.
  void run();
  // One check at a time: a check started meanwhile waits, then asks after the newer cursor.
  void check();
  void markRead();

 private:
  StateHub& hub_;
  std::shared_ptr<const API> api_;
  InboxTimings timings_;
  Context life_;
  Notifier notify_;
  std::mutex checkMu_;
};

}  // namespace mirtal
