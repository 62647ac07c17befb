// The notices inbox: a few recent notices for the page, an unread badge, and toasts for the
// ones that arrived since the last look.
#include "account/inbox.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "account/answers.h"
#include "app/app.h"

namespace mirtal {

std::int64_t noticeId(const Table& notice) {
  auto it = notice.find("id");
  if (it == notice.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double id = it->get<double>();
  // Ids beyond what a 64-bit cursor holds are not ids the service can page by.
  if (!std::isfinite(id) || std::fabs(id) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(id);
}

std::vector<Table> inboxItems(const Table& answer) {
  std::vector<Table> items;
  auto list = answer.find("items");
  if (list == answer.end() || !list->is_array()) return items;
  for (const auto& item : *list)
    if (item.is_object()) items.push_back(item);
  return items;
}

std::vector<Table> mergeNotices(const std::vector<Table>& fresh, const std::vector<Table>& held) {
  std::vector<Table> merged;
  std::set<std::int64_t> seen;
  for (const auto* list : {&fresh, &held}) {
    for (const auto& notice : *list) {
      if (merged.size() == kInboxSize) return merged;
      if (seen.insert(noticeId(notice)).second) merged.push_back(notice);
    }
  }
  return merged;
}

void App::inboxLoop() {
  if (!life.sleepFor(deps.timings.inboxFirstAfter)) return;
  do {
    if (isLoggedIn()) checkInbox();
  } while (life.sleepFor(deps.timings.inboxEvery));
}

void App::checkInbox() {
  std::int64_t seenBefore;
  std::string bearer;
  bool haveNotices;
  {
    std::lock_guard lock(mu);
    seenBefore = store.LastNotice;
    bearer = store.Token;
    haveNotices = !state.Notices.empty();
  }
  Reply reply = deps.api->Inbox(life, bearer, haveNotices ? seenBefore : 0);
  if (!reply) return;
  std::vector<Table> items = inboxItems(reply.table.value_or(Table::object()));
  std::vector<Table> fresh;
  std::int64_t highest = seenBefore;
  for (const auto& item : items) {
    std::int64_t id = noticeId(item);
    if (id > seenBefore) fresh.push_back(item);
    highest = std::max(highest, id);
  }
  std::int64_t storedBefore;
  {
    std::lock_guard lock(mu);
    state.Notices = mergeNotices(items, state.Notices);
    state.Unread = std::count_if(state.Notices.begin(), state.Notices.end(),
                                 [&](const Table& n) { return noticeId(n) > store.ReadNotice; });
    storedBefore = store.LastNotice;
    store.LastNotice = highest;
    deps.store.save(store);
  }
  emit();
  if (storedBefore == 0) return;
  for (std::size_t i = 0; i < fresh.size() && i < kToastsPerCheck; ++i)
    deps.notify(stringAt(fresh[i], "title"), stringAt(fresh[i], "body"));
}

void App::MarkNoticesRead() {
  {
    std::lock_guard lock(mu);
    for (const auto& notice : state.Notices) store.ReadNotice = std::max(store.ReadNotice, noticeId(notice));
    state.Unread = 0;
    deps.store.save(store);
  }
  emit();
}

}  // namespace mirtal
