#include "account/inbox.h"

#include <gtest/gtest.h>

namespace mirtal {
namespace {

Table notice(long long id) { return {{"id", id}, {"title", "t" + std::to_string(id)}, {"body", "b"}}; }

Table answerOf(std::initializer_list<long long> ids) {
  Table items = Table::array();
  for (long long id : ids) items.push_back(notice(id));
  return {{"items", items}};
}

std::vector<long long> ids(const std::vector<Table>& notices) {
  std::vector<long long> out;
  for (const auto& n : notices) out.push_back(noticeId(n));
  return out;
}

TEST(Inbox, KeepsTheFirstTwentyInTheServicesOrder) {
  Table items = Table::array();
  for (long long id = 25; id >= 1; --id) items.push_back(notice(id));
  InboxUpdate update = mergeInbox({{"items", items}}, {}, 0, 0);
  ASSERT_EQ(update.notices.size(), 20u);
  EXPECT_EQ(noticeId(update.notices.front()), 25);
  EXPECT_EQ(noticeId(update.notices.back()), 6);
  EXPECT_EQ(update.lastNotice, 25);
  EXPECT_TRUE(update.toasts.empty()) << "the first check after a sign-in announces nothing";
}

TEST(Inbox, NewItemsGoFirstAndRepeatedIdsKeepTheNewOne) {
  Table fresh = notice(7);
  fresh["title"] = "new seven";
  Table answer = {{"items", {notice(8), fresh}}};
  InboxUpdate update = mergeInbox(answer, {notice(7), notice(6), notice(5)}, 7, 0);
  EXPECT_EQ(ids(update.notices), (std::vector<long long>{8, 7, 6, 5}));
  EXPECT_EQ(update.notices[1]["title"], "new seven");
  EXPECT_EQ(ids(update.toasts), (std::vector<long long>{8}));
}

TEST(Inbox, AnnouncesAtMostThreeFreshNotices) {
  InboxUpdate update = mergeInbox(answerOf({15, 14, 13, 12, 11}), {notice(10)}, 10, 0);
  EXPECT_EQ(ids(update.toasts), (std::vector<long long>{15, 14, 13}));
  EXPECT_EQ(update.lastNotice, 15);
}

TEST(Inbox, UnreadCountsIdsAboveTheReadCursor) {
  EXPECT_EQ(unreadCount({notice(15), notice(14), notice(12)}, 12), 2);
  EXPECT_EQ(mergeInbox(answerOf({15, 14, 12}), {}, 0, 12).unread, 2);
}

TEST(Inbox, OddAnswersKeepWhatIsHeld) {
  for (const Table& answer :
       {Table::object(), Table{{"items", "nope"}}, Table{{"items", {1, "x", nullptr}}}}) {
    SCOPED_TRACE(answer.dump());
    InboxUpdate update = mergeInbox(answer, {notice(3), notice(2)}, 3, 0);
    EXPECT_EQ(ids(update.notices), (std::vector<long long>{3, 2}));
    EXPECT_EQ(update.lastNotice, 3);
  }
  // Items without an id all count as 0: only the first survives.
  Table noIds = {{"items", {{{"title", "a"}}, {{"title", "b"}}, {{"id", "text"}}}}};
  EXPECT_EQ(mergeInbox(noIds, {}, 0, 0).notices.size(), 1u);
  EXPECT_EQ(noticeId({{"id", 7.9}}), 7);
  EXPECT_EQ(noticeId({{"id", 1e300}}), 0);
}

TEST(Inbox, CursorIsZeroUntilNoticesAreHeld) {
  EXPECT_EQ(inboxCursor(42, 0), 0);
  EXPECT_EQ(inboxCursor(42, 3), 42);
}

}  // namespace
}  // namespace mirtal
