// The notices inbox.
#include "account/inbox.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/jsonread.h"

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

Inbox::Inbox(StateHub& hub, std::shared_ptr<const API> api, InboxTimings timings, Context life,
             Notifier notify)
    : hub_(hub),
      api_(std::move(api)),
      timings_(timings),
      life_(std::move(life)),
      notify_(std::move(notify)) {}

void Inbox::run() {
  if (!life_.sleepFor(timings_.firstAfter)) return;
  do {
    if (hub_.update([](const State& state, const stored&) { return state.LoggedIn; })) check();
  } while (life_.sleepFor(timings_.every));
}

void Inbox::check() {
  // Two checks side by side would both announce the same notices, and the slower one would
  // move the cursor back.
  std::lock_guard checking(checkMu_);
  struct Asked {
    std::int64_t seenBefore;
    std::string bearer;
    bool haveNotices;
  };
  Asked asked = hub_.update([](const State& state, const stored& record) {
    return Asked{record.LastNotice, record.Token, !state.Notices.empty()};
  });
  Reply reply = api_->Inbox(life_, asked.bearer, asked.haveNotices ? asked.seenBefore : 0);
  if (!reply) return;
  std::vector<Table> items = inboxItems(tableOf(reply));
  std::vector<Table> fresh;
  std::int64_t highest = asked.seenBefore;
  for (const auto& item : items) {
    std::int64_t id = noticeId(item);
    if (id > asked.seenBefore) fresh.push_back(item);
    highest = std::max(highest, id);
  }
  bool current = false;
  std::int64_t storedBefore = 0;
  hub_.updateAndSave([&](State& state, stored& record) {
    // Notices of an account that has signed out since are not this account's.
    current = record.Token == asked.bearer;
    if (!current) return;
    state.Notices = mergeNotices(items, state.Notices.items());
    state.Unread = std::count_if(state.Notices.begin(), state.Notices.end(),
                                 [&](const Table& n) { return noticeId(n) > record.ReadNotice; });
    storedBefore = record.LastNotice;
    record.LastNotice = std::max(record.LastNotice, highest);
  });
  if (!current) return;
  hub_.emit();
  if (storedBefore == 0) return;
  for (std::size_t i = 0; i < fresh.size() && i < kToastsPerCheck; ++i)
    notify_(stringAt(fresh[i], "title"), stringAt(fresh[i], "body"));
}

void Inbox::markRead() {
  hub_.updateAndSave([](State& state, stored& record) {
    for (const auto& notice : state.Notices)
      record.ReadNotice = std::max(record.ReadNotice, noticeId(notice));
    state.Unread = 0;
  });
  hub_.emit();
}

}  // namespace mirtal
