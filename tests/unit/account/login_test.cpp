#include "account/login.h"

#include <gtest/gtest.h>

#include <atomic>

#include "../api/fake_service_fixture.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using devservice::answer;
using devservice::repeated;

TEST(BrowserLogin, GoogleAndYandexGoStraightToTheProvider) {
  const std::string link = "https://mirtalvpn.com/desktop-login?id=abc";
  EXPECT_EQ(browserLoginLink(link, "google").link, link + "&via=google");
  EXPECT_EQ(browserLoginLink(link, "google").via, "google");
  EXPECT_EQ(browserLoginLink(link, "yandex").link, link + "&via=yandex");
  for (const char* other : {"site", "", "telegram", "Google"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(browserLoginLink(link, other).link, link);
    EXPECT_EQ(browserLoginLink(link, other).via, "site");
  }
}

class LoginPollTest : public FakeServiceTest {
 protected:
  LoginPollTiming fast{.interval = 1ms, .limit = 2s};
  std::function<bool()> always = [] { return true; };
};

TEST_F(LoginPollTest, WaitsForTheConfirmation) {
  std::string id = api->DesktopLoginStart().table->value("login_id", "");
  std::atomic<int> polls = 0;
  auto poll = [&] {
    if (++polls == 3) service->backend().confirmLogin(id, "demo@example.com");
    return api->DesktopLoginPoll(id);
  };
  LoginPollResult result = pollLogin(Context(), poll, always, fast);
  ASSERT_EQ(result.end, LoginPollEnd::signedIn);
  EXPECT_FALSE(result.session.value("token", "").empty());
  EXPECT_EQ(polls.load(), 3);
}

TEST_F(LoginPollTest, ExpiresOnTheServicesWordOrTheTime) {
  for (const char* code : {"invalid_code", "expired_code"}) {
    SCOPED_TRACE(code);
    service->script(std::nullopt, "GET", "/app/v1/telegram-login/x",
                    answer(410, std::string(R"({"error":")") + code + "\"}"));
    auto result = pollLogin(
        Context(), [&] { return api->TelegramLoginPoll("x"); }, always, fast);
    EXPECT_EQ(result.end, LoginPollEnd::expired);
  }
  // Other errors and pending answers go on until the limit.
  service->script(std::nullopt, "GET", "/app/v1/telegram-login/y", repeated(answer(503, ""), 3));
  service->script(std::nullopt, "GET", "/app/v1/telegram-login/y",
                  repeated(answer(200, R"({"pending":true})"), 0));
  auto result = pollLogin(Context(), [&] { return api->TelegramLoginPoll("y"); }, always,
                          {.interval = 5ms, .limit = 200ms});
  EXPECT_EQ(result.end, LoginPollEnd::expired);
  EXPECT_GT(service->requests().size(), 5u);
}

TEST_F(LoginPollTest, ACancelledOrReplacedAttemptEndsQuietly) {
  int polls = 0;
  auto poll = [&] {
    ++polls;
    return Reply{Table{{"pending", true}}, std::nullopt};
  };
  auto result = pollLogin(
      Context(), poll, [&] { return polls < 2; }, fast);
  EXPECT_EQ(result.end, LoginPollEnd::abandoned);
  EXPECT_EQ(polls, 2);

  Context ended;
  ended.cancel();
  EXPECT_EQ(pollLogin(ended, poll, always, fast).end, LoginPollEnd::abandoned);
}

}  // namespace
}  // namespace mirtal
