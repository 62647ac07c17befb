#include "account/inbox.h"

#include <gtest/gtest.h>

#include "fakes/app_fixture.h"

namespace mirtal {
namespace {

using nlohmann::json;
using devservice::Scripted;

std::vector<Table> notices(std::initializer_list<int> ids, const char* title = "old") {
  std::vector<Table> out;
  for (int id : ids) out.push_back(json{{"id", id}, {"title", title}});
  return out;
}

std::vector<std::int64_t> idsOf(const std::vector<Table>& list) {
  std::vector<std::int64_t> out;
  for (const auto& n : list) out.push_back(noticeId(n));
  return out;
}

TEST(MergeNotices, NewFirstEveryIdOnceAtMostTwenty) {
  std::vector<Table> many;
  for (int id = 25; id >= 1; --id) many.push_back(json{{"id", id}});
  auto merged = mergeNotices(many, {});
  ASSERT_EQ(merged.size(), 20u);
  EXPECT_EQ(noticeId(merged.front()), 25);
  EXPECT_EQ(noticeId(merged.back()), 6);

  auto fresh = notices({8, 7}, "new");
  auto combined = mergeNotices(fresh, notices({7, 6, 5}));
  EXPECT_EQ(idsOf(combined), (std::vector<std::int64_t>{8, 7, 6, 5}));
  EXPECT_EQ(combined[1]["title"], "new");  // the new answer's copy wins

  auto withoutIds = mergeNotices({json{{"title", "a"}}, json{{"title", "b"}}, json{{"id", "x"}}}, {});
  ASSERT_EQ(withoutIds.size(), 1u);
  EXPECT_EQ(withoutIds[0]["title"], "a");
}

TEST(NoticeId, TruncatesAndDefaultsToZero) {
  EXPECT_EQ(noticeId(json{{"id", 7.9}}), 7);
  EXPECT_EQ(noticeId(json{{"id", "7"}}), 0);
  EXPECT_EQ(noticeId(json{{"id", 1e300}}), 0);
  EXPECT_EQ(noticeId(json::object()), 0);
}

class InboxTest : public testing::AppFixture {
 protected:
  App& signedIn(stored record) {
    record.Token = demoToken();
    App& a = startApp(record);
    shell.waitForState([](const json& s) { return s["servers"].is_array(); });
    // Sign-in starts a check of its own; let it finish before scripting answers.
    shell.waitForState([](const json& s) { return s["notices"].is_array(); });
    takeToasts();
    return a;
  }
  void answerInbox(std::initializer_list<int> ids) {
    json items = json::array();
    for (int id : ids) items.push_back({{"id", id}, {"title", "t" + std::to_string(id)}, {"body", "b"}});
    service->script(std::nullopt, "GET", "/app/v1/inbox", Scripted{200, json{{"items", items}}.dump()});
  }
};

TEST_F(InboxTest, FirstCheckAfterSignInAnnouncesNothing) {
  App& a = startApp();
  answerInbox({3, 2, 1});
  ASSERT_EQ(a.LoginPassword("demo@example.com", "demo-pass-2026"), "");
  shell.waitForState([](const json& s) { return s["notices"].is_array() && s["notices"].size() == 3; });
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 3);
  EXPECT_TRUE(takeToasts().empty());
}

TEST_F(InboxTest, OnlyTheFirstThreeFreshItemsAreAnnounced) {
  App& a = signedIn(stored{.LastNotice = 10});
  answerInbox({15, 14, 13, 12, 11, 9});
  a.checkInbox();
  auto toasts = takeToasts();
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0], (std::pair<std::string, std::string>{"t15", "b"}));
  EXPECT_EQ(toasts[2].first, "t13");
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 15);
  // With notices held, the next check asks only for what is newer.
  service->clearRequests();
  a.checkInbox();
  auto reqs = service->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, "/app/v1/inbox?after=15");
}

TEST_F(InboxTest, UnreadCountsAboveTheReadMarkUntilMarkedRead) {
  App& a = signedIn(stored{.LastNotice = 0, .ReadNotice = 12});
  answerInbox({15, 14, 12});
  a.checkInbox();
  EXPECT_EQ(a.GetState().Unread, 2);
  a.MarkNoticesRead();
  EXPECT_EQ(a.GetState().Unread, 0);
  EXPECT_EQ(SessionStore(dataDir()).load().ReadNotice, 15);
}

TEST_F(InboxTest, AnswerWithoutItemsKeepsEverythingButStillEmits) {
  App& a = signedIn(stored{});
  answerInbox({5, 4});
  a.checkInbox();
  auto before = a.GetState().Notices;
  service->script(std::nullopt, "GET", "/app/v1/inbox", Scripted{200, R"({"items":"none"})"});
  a.checkInbox();
  EXPECT_EQ(a.GetState().Notices, before);
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 5);
  service->script(std::nullopt, "GET", "/app/v1/inbox", Scripted{500, "oops", "text/plain"});
  a.checkInbox();
  EXPECT_EQ(a.GetState().Notices, before);
}

}  // namespace
}  // namespace mirtal
