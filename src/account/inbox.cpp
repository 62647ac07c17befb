#include "account/inbox.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace mirtal {

long long noticeId(const Table& notice) {
  if (!notice.is_object()) return 0;
  auto it = notice.find("id");
  if (it == notice.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  double value = it->get<double>();
  // Out-of-range or non-finite ids cannot be compared sensibly; they count as 0.
  if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
  return static_cast<long long>(std::trunc(value));
}

long long inboxCursor(long long lastNotice, std::size_t noticesHeld) {
  return noticesHeld > 0 ? lastNotice : 0;
}

int unreadCount(const std::vector<Table>& notices, long long readNotice) {
  return static_cast<int>(std::count_if(notices.begin(), notices.end(),
                                        [&](const Table& n) { return noticeId(n) > readNotice; }));
}

InboxUpdate mergeInbox(const Table& answer, const std::vector<Table>& held, long long lastNotice,
                       long long readNotice) {
  std::vector<Table> items;
  if (auto it = answer.find("items"); it != answer.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_object()) items.push_back(item);

  InboxUpdate update;
  update.lastNotice = lastNotice;
  for (const auto& item : items) {
    long long id = noticeId(item);
    update.lastNotice = std::max(update.lastNotice, id);
    // The first check after a sign-in (cursor 0) announces nothing.
    if (lastNotice != 0 && id > lastNotice && update.toasts.size() < kToastsPerCheck)
      update.toasts.push_back(item);
  }

  std::set<long long> seen;
  for (const std::vector<Table>* list : {&std::as_const(items), &held}) {
    for (const auto& notice : *list) {
      if (update.notices.size() == kInboxSize) break;
      if (seen.insert(noticeId(notice)).second) update.notices.push_back(notice);
    }
  }
  update.unread = unreadCount(update.notices, readNotice);
  return update;
}

}  // namespace mirtal
