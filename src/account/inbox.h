#pragma once

#include <cstddef>
#include <vector>

#include "api/api.h"

namespace mirtal {

// The notices inbox without the application around it: what one check of the service's
// answer does to the list, the badge and the cursor.

inline constexpr std::size_t kInboxSize = 20;
inline constexpr std::size_t kToastsPerCheck = 3;

// A notice's "id" read as an integer by truncation; missing or not a number counts as 0.
long long noticeId(const Table& notice);

// The cursor to ask with: the stored last notice once the inbox holds notices, else 0 (so
// that the first check of a run fetches the whole list).
long long inboxCursor(long long lastNotice, std::size_t noticesHeld);

struct InboxUpdate {
  std::vector<Table> notices;  // at most kInboxSize, newest batch first
  int unread = 0;
  long long lastNotice = 0;   // the new stored cursor
  std::vector<Table> toasts;  // the first fresh notices to announce; none after a sign-in
};

// Merges an answer of the inbox endpoint into the notices held. Items of the answer come
// first, in its order; a repeated id keeps its first occurrence.
InboxUpdate mergeInbox(const Table& answer, const std::vector<Table>& held, long long lastNotice,
                       long long readNotice);

// How many notices have an id above the read cursor.
int unreadCount(const std::vector<Table>& notices, long long readNotice);

}  // namespace mirtal
