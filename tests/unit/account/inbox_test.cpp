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

// The inbox on its own, on a signed-in state hub.
class InboxTest : public testing::AppFixture {
 protected:
  Inbox& signedIn(stored record) {
    record.Token = demoToken();
    makeHub(record).update([](State& state, stored&) { state.LoggedIn = true; });
    inbox = std::make_unique<Inbox>(*hub, makeApi(), InboxTimings{}, life, notifier());
    return *inbox;
  }
  void answerInbox(std::initializer_list<int> ids, std::chrono::milliseconds delay = {}) {
    json items = json::array();
    for (int id : ids) items.push_back({{"id", id}, {"title", "t" + std::to_string(id)}, {"body", "b"}});
    Scripted answer{200, json{{"items", items}}.dump()};
    answer.delay = delay;
    service->script(std::nullopt, "GET", "/app/v1/inbox", answer);
  }
  std::unique_ptr<Inbox> inbox;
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
  Inbox& inbox = signedIn(stored{.LastNotice = 10});
  answerInbox({15, 14, 13, 12, 11, 9});
  inbox.check();
  auto toasts = takeToasts();
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_EQ(toasts[0], (std::pair<std::string, std::string>{"t15", "b"}));
  EXPECT_EQ(toasts[2].first, "t13");
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 15);
  // With notices held, the next check asks only for what is newer.
  service->clearRequests();
  inbox.check();
  auto reqs = service->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, "/app/v1/inbox?after=15");
}

TEST_F(InboxTest, UnreadCountsAboveTheReadMarkUntilMarkedRead) {
  Inbox& inbox = signedIn(stored{.LastNotice = 0, .ReadNotice = 12});
  answerInbox({15, 14, 12});
  inbox.check();
  EXPECT_EQ(hub->snapshot().Unread, 2);
  inbox.markRead();
  EXPECT_EQ(hub->snapshot().Unread, 0);
  EXPECT_EQ(SessionStore(dataDir()).load().ReadNotice, 15);
}

TEST_F(InboxTest, AnswerWithoutItemsKeepsEverythingButStillEmits) {
  Inbox& inbox = signedIn(stored{});
  answerInbox({5, 4});
  inbox.check();
  auto before = hub->snapshot().Notices;
  service->script(std::nullopt, "GET", "/app/v1/inbox", Scripted{200, R"({"items":"none"})"});
  inbox.check();
  EXPECT_EQ(hub->snapshot().Notices, before);
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 5);
  service->script(std::nullopt, "GET", "/app/v1/inbox", Scripted{500, "oops", "text/plain"});
  inbox.check();
  EXPECT_EQ(hub->snapshot().Notices, before);
}

// A slow check and a quick one started while it waits: each notice is announced once, and the
// cursor never moves back to what the slow answer knew.
TEST_F(InboxTest, OverlappingChecksAnnounceOnceAndKeepTheNewestCursor) {
  Inbox& inbox = signedIn(stored{.LastNotice = 10});
  answerInbox({12, 11}, std::chrono::milliseconds(300));
  answerInbox({13, 12, 11});
  std::jthread slow([&] { inbox.check(); });
  ASSERT_TRUE(waitForRequestTo("/app/v1/inbox"));
  inbox.check();
  slow.join();
  std::vector<std::string> titles;
  for (const auto& [title, body] : takeToasts()) titles.push_back(title);
  EXPECT_EQ(titles, (std::vector<std::string>{"t12", "t11", "t13"}));
  EXPECT_EQ(SessionStore(dataDir()).load().LastNotice, 13);
  EXPECT_EQ(idsOf(hub->snapshot().Notices.items()), (std::vector<std::int64_t>{13, 12, 11}));
}

// Notices that arrive after a sign-out belong to nobody: they are neither shown nor announced.
TEST_F(InboxTest, AnAnswerForASignedOutAccountIsDropped) {
  Inbox& inbox = signedIn(stored{.LastNotice = 10});
  answerInbox({12, 11}, std::chrono::milliseconds(300));
  std::jthread late([&] { inbox.check(); });
  ASSERT_TRUE(waitForRequestTo("/app/v1/inbox"));
  hub->updateAndSave([](State& state, stored& record) {
    record = stored{};
    state.LoggedIn = false;
  });
  late.join();
  EXPECT_TRUE(takeToasts().empty());
  EXPECT_TRUE(hub->snapshot().Notices.empty());
  EXPECT_EQ(SessionStore(dataDir()).load(), stored{});
}

}  // namespace
}  // namespace mirtal
