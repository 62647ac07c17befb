#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fakes/app_fixture.h"
#include "fakes/eventually.h"

namespace mirtal {
namespace {

using nlohmann::json;
using devservice::Scripted;

class SessionTest : public testing::AppFixture {
 protected:
  std::string lastOpened() {
    std::string found;
    for (const auto& call : shell.calls())
      if (call.rfind("open ", 0) == 0) found = call.substr(5);
    return found;
  }
  // The ids of the sign-in attempts polled so far under a path, in the order first seen;
  // waits until there are at least `count`.
  std::vector<std::string> polledIds(const std::string& prefix, std::size_t count = 1) {
    std::vector<std::string> ids;
    (void)testing::eventually(
        [&] {
          ids.clear();
          for (const auto& r : service->requests()) {
            if (r.method != "GET" || r.path.rfind(prefix, 0) != 0) continue;
            std::string id = r.path.substr(prefix.size());
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
          }
          return ids.size() >= count;
        },
        std::chrono::seconds(20));
    return ids;
  }
};

TEST_F(SessionTest, PasswordSignInAppliesTheSessionAndLoadsServers) {
  App& a = startApp();
  EXPECT_EQ(a.LoginPassword("demo@example.com", "wrong"), "invalid_credentials");
  EXPECT_EQ(a.GetState().Error, "invalid_credentials");

  EXPECT_EQ(a.LoginPassword("demo@example.com", "demo-pass-2026"), "");
  State s = a.GetState();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Session["user"]["login"], "demo@example.com");
  EXPECT_FALSE(s.Session.contains("token")) << "the page never gets the bearer token";
  EXPECT_FALSE(s.Servers.empty());
  EXPECT_FALSE(s.ServerID.empty());  // the service's default, taken while nothing is chosen
  EXPECT_FALSE(SessionStore(dataDir()).load().Token.empty());
  EXPECT_EQ(SessionStore(dataDir()).load().ServerID, "");  // a default is not the user's choice
}

TEST_F(SessionTest, RegistrationSignsInWithoutServers) {
  App& a = startApp();
  EXPECT_EQ(a.RegisterPassword("fresh-user@example.com", "long-enough-pass-1", "Новый"), "");
  EXPECT_TRUE(a.GetState().LoggedIn);
  EXPECT_TRUE(a.GetState().Servers.empty());
  EXPECT_EQ(a.RegisterPassword("fresh-user@example.com", "long-enough-pass-1", "Новый"), "login_taken");
}

TEST_F(SessionTest, StartupKeepsAValidTokenAndLoadsServers) {
  App& a = startApp(stored{.Token = demoToken(), .ServerID = "", .HideAV = true});
  json s = shell.waitForState([](const json& s) { return s["servers"].is_array(); });
  EXPECT_EQ(s["logged_in"], true);
  EXPECT_TRUE(a.GetState().LoggedIn);
}

TEST_F(SessionTest, StartupDropsARefusedTokenKeepingOnlyTheAntivirusChoice) {
  startApp(stored{.Token = "revoked", .ServerID = "nl-1", .LastNotice = 5, .ReadNotice = 4, .HideAV = true,
                  .LastConnection = reportConnection{"nl", "", "tun", "t"}});
  EXPECT_EQ(SessionStore(dataDir()).load(), (stored{.HideAV = true}));
  State s = app->GetState();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ServerID, "");
}

TEST_F(SessionTest, StartupWithTheServiceDownKeepsTheTokenSignedOutAndQuiet) {
  std::string token = demoToken();
  for (std::size_t i = 0; i < service->origins().size(); ++i) service->refuse(i);
  startApp(stored{.Token = token});
  EXPECT_FALSE(app->GetState().LoggedIn);
  EXPECT_EQ(app->GetState().Error, "");
  EXPECT_EQ(SessionStore(dataDir()).load().Token, token);
}

TEST_F(SessionTest, SessionAnswerWithoutTokenKeepsTheStoredOne) {
  std::string token = demoToken();
  App& a = startApp(stored{.Token = token});
  service->script(std::nullopt, "GET", "/app/v1/session", Scripted{200, R"({"user":{"name":"x"}})"});
  EXPECT_EQ(a.Refresh(), "");
  EXPECT_TRUE(a.GetState().LoggedIn);
  EXPECT_EQ(a.GetState().Session["user"]["name"], "x");
  EXPECT_EQ(SessionStore(dataDir()).load().Token, token);
}

TEST_F(SessionTest, BrowserSignInWithAProviderThenConfirmation) {
  App& a = startApp();
  EXPECT_EQ(a.BrowserLogin("google"), "");
  std::string link = lastOpened();
  EXPECT_NE(link.find("&via=google"), std::string::npos) << link;
  EXPECT_EQ(a.GetState().LoginVia, "google");
  EXPECT_TRUE(a.GetState().BrowserOn);
  auto ids = polledIds("/app/v1/desktop-login/");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(service->backend().confirmLogin(ids[0], "demo@example.com"));
  json done = shell.waitForState([](const json& s) { return s["logged_in"] == true && s["servers"].is_array(); });
  EXPECT_EQ(done["browser_login"], false);
  EXPECT_EQ(done["login_via"], "");
  ASSERT_TRUE(shell.waitForCall("unminimise"));
  auto calls = shell.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"show", "unminimise"}));
}

TEST_F(SessionTest, OtherProvidersOpenTheLinkUnchanged) {
  App& a = startApp();
  EXPECT_EQ(a.BrowserLogin("vk"), "");
  EXPECT_EQ(lastOpened().find("via="), std::string::npos);
  EXPECT_EQ(a.GetState().LoginVia, "site");
  a.ReopenLogin();
  EXPECT_EQ(shell.calls().back(), shell.calls()[shell.calls().size() - 2]);
  a.CancelBrowserLogin();
}

TEST_F(SessionTest, PendingUntilTheDeadlineEndsAsExpired) {
  AppTimings shortLogin = fastTimings();
  shortLogin.loginPollFor = std::chrono::milliseconds(500);
  App& a = startApp(std::nullopt, shortLogin);
  EXPECT_EQ(a.TelegramLogin(), "");
  EXPECT_EQ(a.GetState().LoginVia, "telegram");
  json expired = shell.waitForState([](const json& s) { return s["error"] == "expired_code"; });
  EXPECT_EQ(expired["browser_login"], false);
  EXPECT_EQ(expired["login_via"], "");
  auto ids = polledIds("/app/v1/telegram-login/");
  ASSERT_EQ(ids.size(), 1u);
  std::size_t polls = requestsTo("/app/v1/telegram-login/" + ids[0]);
  // Polled again while pending, and never faster than once every 20 ms; a slow machine fits
  // fewer polls into the half second, never more.
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 25u);
}

TEST_F(SessionTest, InvalidCodeEndsTheAttemptAsExpired) {
  App& a = startApp();
  service->script(std::nullopt, "POST", "/app/v1/desktop-login",
                  Scripted{200, R"({"login_id":"abc","url":"https://mirtalvpn.com/login?id=abc"})"});
  service->script(std::nullopt, "GET", "/app/v1/desktop-login/abc", Scripted{410, R"({"error":"invalid_code"})"});
  EXPECT_EQ(a.BrowserLogin("site"), "");
  json ended = shell.waitForState([](const json& s) { return s["error"] == "expired_code"; });
  EXPECT_EQ(ended["browser_login"], false);
  EXPECT_EQ(requestsTo("/app/v1/desktop-login/abc"), 1u);
}

TEST_F(SessionTest, CancelledAttemptEndsSilentlyAndANewOneRuns) {
  AppTimings slowPolls = fastTimings();
  slowPolls.loginPollEvery = std::chrono::milliseconds(200);
  App& a = startApp(std::nullopt, slowPolls);
  EXPECT_EQ(a.TelegramLogin(), "");
  a.CancelBrowserLogin();
  EXPECT_FALSE(a.GetState().BrowserOn);
  EXPECT_EQ(a.TelegramLogin(), "");
  auto ids = polledIds("/app/v1/telegram-login/");
  ASSERT_EQ(ids.size(), 1u);  // the cancelled attempt was never polled
  ASSERT_TRUE(service->backend().confirmLogin(ids[0], "demo@example.com"));
  shell.waitForState([](const json& s) { return s["logged_in"] == true; });
  EXPECT_EQ(a.GetState().Error, "");
}

TEST_F(SessionTest, StartWithoutIdOrLinkIsANetworkError) {
  App& a = startApp();
  service->script(std::nullopt, "POST", "/app/v1/desktop-login", Scripted{200, R"({"login_id":"x"})"});
  EXPECT_EQ(a.BrowserLogin("site"), "network");
  service->script(std::nullopt, "POST", "/app/v1/telegram-login", Scripted{200, R"({"bot_url":5,"login_id":"x"})"});
  EXPECT_EQ(a.TelegramLogin(), "network");
  EXPECT_FALSE(a.GetState().BrowserOn);
}

TEST_F(SessionTest, LogoutWhileTheServiceIsDownStillDropsTheSession) {
  App& a = startApp(stored{.Token = demoToken(), .ServerID = "nl-1", .LastNotice = 3, .HideAV = true});
  shell.waitForState([](const json& s) { return s["logged_in"] == true; });
  for (std::size_t i = 0; i < service->origins().size(); ++i) service->refuse(i);
  a.Logout();
  EXPECT_EQ(SessionStore(dataDir()).load(), (stored{.HideAV = true}));
  State s = a.GetState();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_TRUE(s.Servers.empty());
  EXPECT_TRUE(s.Notices.empty());
  EXPECT_EQ(s.Unread, 0);
}

// A service that accepts and never answers holds nothing up: a sign-out ends at once, and
// shutting down ends the requests under way instead of waiting out their time limits.
TEST_F(SessionTest, AHangingServiceHoldsUpNeitherSignOutNorShutdown) {
  requestTimeout = std::chrono::seconds(60);
  std::string token = demoToken();
  App& a = startApp(stored{.Token = token, .ServerID = "nl-1", .HideAV = true});
  shell.waitForState([](const json& s) { return s["logged_in"] == true; });
  const Scripted forever = devservice::repeated(devservice::hang(std::chrono::seconds(60)), 0);
  service->script(std::nullopt, "POST", "/app/v1/logout", forever);
  service->script(std::nullopt, "GET", "/app/v1/session", forever);

  a.Logout();
  EXPECT_FALSE(a.GetState().LoggedIn);
  EXPECT_EQ(SessionStore(dataDir()).load(), (stored{.HideAV = true}));
  json out = shell.waitForState([](const json& s) { return s["logged_in"] == false && s["ready"] == true; });
  EXPECT_FALSE(out.is_null());
  ASSERT_TRUE(waitForRequestTo("/app/v1/logout"));  // the service is told in the background
  auto refresh = std::async(std::launch::async, [&] { return a.Refresh(); });
  ASSERT_TRUE(waitForRequestTo("/app/v1/session"));

  auto begun = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(refresh.get(), "canceled");
}

// A session answer that comes back after the sign-out it was asked before must not sign the
// user back in, whether a refresh or the payment watch asked for it.
TEST_F(SessionTest, ASessionAnswerForASignedOutTokenIsDropped) {
  makeHub(stored{.Token = demoToken(), .HideAV = true});
  int applied = 0;
  Account account(*hub, makeApi(), SignInTimings{}, life, spawner(), [](const std::string&) {},
                  AccountEvents{[&] { ++applied; }, [] {}});
  ASSERT_TRUE(account.refreshSession());
  ASSERT_TRUE(account.isLoggedIn());
  Scripted slow = devservice::hang(std::chrono::milliseconds(300));
  slow.status = 200;
  slow.body = R"({"token":"other","user":{"login":"late"}})";
  service->script(std::nullopt, "GET", "/app/v1/session", slow);
  service->clearRequests();
  std::jthread late([&] { EXPECT_TRUE(account.refreshSession()); });
  ASSERT_TRUE(waitForRequestTo("/app/v1/session"));
  account.logout();
  late.join();
  EXPECT_FALSE(account.isLoggedIn());
  EXPECT_TRUE(account.session().is_null());
  EXPECT_EQ(SessionStore(dataDir()).load(), (stored{.HideAV = true}));
  EXPECT_EQ(applied, 1);
}

TEST_F(SessionTest, BadAnswersNeverCrashOrLoseTheSession) {
  std::string token = demoToken();
  App& a = startApp(stored{.Token = token});
  const Scripted bad[] = {
      {200, "not json", "text/html"},
      {200, R"(["a list"])"},
      {200, R"({"token":42,"subscription":"none"})"},
      {500, std::string(9 << 20, '{')},
      {401, R"({"error":17})"},
  };
  for (const auto& answer : bad) {
    service->script(std::nullopt, "GET", "/app/v1/session", answer);
    (void)a.Refresh();
    EXPECT_EQ(SessionStore(dataDir()).load().Token, token);
  }
  EXPECT_EQ(a.GetState().Error, "http_401");
}

}  // namespace
}  // namespace mirtal
