// The seeded fake service as the client sees it, through the real API over HTTPS: the App
// and end-to-end tests rely on it answering like the real service.
#include "devservice/fake_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using devservice::answer;
using devservice::repeated;

class FakeServiceBehaviour : public ::testing::Test {
 protected:
  void start(devservice::FakeServiceOptions options = {}) {
    auto started = devservice::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    api = client("hwid-main");
  }

  std::unique_ptr<API> client(std::string hwid) const {
    APISettings s;
    s.origins = service->origins();
    s.caFile = service->caFile();
    return std::make_unique<API>(s, DeviceIdentity{std::move(hwid), "Windows · TEST"});
  }

  std::string code(const Reply& reply) const { return reply.error ? errorCode(*reply.error) : ""; }

  std::string signIn(const std::string& login, const std::string& password) {
    Reply reply = api->Login(Context(), login, password);
    EXPECT_TRUE(reply) << code(reply);
    return reply ? reply.table->value("token", "") : "";
  }

  std::unique_ptr<devservice::FakeService> service;
  std::unique_ptr<API> api;
};

TEST_F(FakeServiceBehaviour, PasswordSignInSessionAndSignOut) {
  start();
  EXPECT_EQ(code(api->Login(Context(), "demo@example.com", "wrong")), "invalid_credentials");
  std::string token = signIn("demo@example.com", "demo-pass-2026");
  ASSERT_EQ(token.size(), 48u);

  Reply session = api->Session(Context(), token);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session.table)["user"]["login"], "demo@example.com");
  EXPECT_EQ((*session.table)["subscription"]["active"], true);
  EXPECT_EQ(session.table->value("trial_available", true), false);

  api->Logout(Context(), token);
  EXPECT_EQ(code(api->Session(Context(), token)), "no_session");
  EXPECT_EQ(api->Session(Context(), token).error->status(), 401);
}

TEST_F(FakeServiceBehaviour, RegistrationTrialServersAndDeviceLimit) {
  start();
  EXPECT_EQ(code(api->Register(Context(), "not-a-login", "long-enough-1", "X")), "invalid_login");
  EXPECT_EQ(code(api->Register(Context(), "demo@example.com", "long-enough-1", "X")), "login_taken");
  EXPECT_EQ(code(api->Register(Context(), "me@example.org", "short", "X")), "weak_password");
  Reply registered = api->Register(Context(), "me@example.org", "long-enough-1", "Я");
  ASSERT_TRUE(registered);
  std::string token = registered.table->value("token", "");
  EXPECT_EQ(registered.table->value("trial_available", false), true);

  EXPECT_EQ(code(api->Xray(Context(), token, "")), "no_subscription");
  Reply trial = api->Trial(Context(), token);
  ASSERT_TRUE(trial);
  EXPECT_EQ((*trial.table)["subscription"]["is_trial"], true);
  EXPECT_EQ(code(api->Trial(Context(), token)), "trial_used");

  Reply config = api->Xray(Context(), token, "");
  ASSERT_TRUE(config) << code(config);
  EXPECT_EQ((*config.table)["served"], "nl-ams");
  EXPECT_EQ((*config.table)["server"], "nl-ams");
  EXPECT_TRUE((*config.table)["servers"].is_array());
  EXPECT_TRUE((*config.table)["config"]["inbounds"].is_array());
  EXPECT_EQ((*api->Xray(Context(), token, "fi-hel").table)["served"], "fi-hel");
  EXPECT_EQ((*api->Xray(Context(), token, "no-such").table)["served"], "nl-ams");

  // The limit is 3 devices; this account has one so far.
  EXPECT_TRUE(client("hwid-2")->Xray(Context(), token, ""));
  EXPECT_TRUE(client("hwid-3")->Xray(Context(), token, ""));
  EXPECT_EQ(code(client("hwid-4")->Xray(Context(), token, "")), "device_limit");
  EXPECT_EQ((*api->Devices(Context(), token).table)["devices"].size(), 3u);
  EXPECT_TRUE(api->ResetDevices(Context(), token));
  EXPECT_TRUE(client("hwid-4")->Xray(Context(), token, ""));
}

TEST_F(FakeServiceBehaviour, BrowserAndTelegramSignInWaitForConfirmation) {
  start();
  Reply started = api->DesktopLoginStart(Context());
  ASSERT_TRUE(started);
  std::string id = started.table->value("login_id", "");
  EXPECT_TRUE(started.table->value("url", "").starts_with(service->siteOrigin() + "/desktop-login?id="));
  EXPECT_EQ((*api->DesktopLoginPoll(Context(), id).table)["pending"], true);
  EXPECT_EQ(code(api->TelegramLoginPoll(Context(), id)), "invalid_code");

  ASSERT_TRUE(service->backend().confirmLogin(id, "demo@example.com"));
  Reply done = api->DesktopLoginPoll(Context(), id);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done.table->value("token", "").empty());
  EXPECT_EQ(code(api->DesktopLoginPoll(Context(), id)), "invalid_code");

  Reply telegram = api->TelegramLoginStart(Context());
  EXPECT_FALSE(telegram.table->value("bot_url", "").empty());

  service.reset();
  devservice::FakeServiceOptions shortLived;
  shortLived.backend.loginLifetime = 0s;
  start(shortLived);
  std::string expiring = api->TelegramLoginStart(Context()).table->value("login_id", "");
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(code(api->TelegramLoginPoll(Context(), expiring)), "expired_code");
}

TEST_F(FakeServiceBehaviour, PromoCatalogAndPayment) {
  start();
  std::string token = signIn("demo@example.com", "demo-pass-2026");
  EXPECT_EQ(code(api->Promo(Context(), token, "NOPE")), "promo_not_found");
  EXPECT_EQ(code(api->Promo(Context(), token, "SUMMER2025")), "promo_expired");
  EXPECT_TRUE(api->Promo(Context(), token, "WELCOME10"));
  EXPECT_EQ(code(api->Promo(Context(), token, "WELCOME10")), "promo_already");

  Table catalog = *api->Catalog(Context(), token).table;
  EXPECT_EQ(catalog["discount_percent"], 10);
  EXPECT_EQ(catalog["promo"]["code"], "WELCOME10");
  auto quarter = std::find_if(catalog["tariffs"].begin(), catalog["tariffs"].end(),
                              [](const Table& t) { return t["days"] == 90; });
  ASSERT_NE(quarter, catalog["tariffs"].end());
  EXPECT_LT((*quarter)["price_rub"].get<int>(), (*quarter)["base_price_rub"].get<int>());

  EXPECT_EQ(code(api->Pay(Context(), token, "quarter", "cash")), "payment_unavailable");
  std::string before = (*api->Session(Context(), token).table)["subscription"]["expires_at"];
  std::string url = api->Pay(Context(), token, "quarter", "sbp").table->value("pay_url", "");
  ASSERT_TRUE(url.starts_with(service->siteOrigin() + "/pay/"));
  std::string paymentId =
      url.substr(service->siteOrigin().size() + 5, url.find('?') - service->siteOrigin().size() - 5);
  ASSERT_TRUE(service->backend().confirmPayment(paymentId));
  std::string after = (*api->Session(Context(), token).table)["subscription"]["expires_at"];
  EXPECT_GT(after, before);
}

TEST_F(FakeServiceBehaviour, InboxWhoamiAndScripts) {
  devservice::FakeServiceOptions options;
  options.backend.noticeEvery = 50ms;
  options.backend.exits = {{"127.0.0.1", "test-exit"}};
  options.backend.node = devservice::Node{"127.0.0.1", 10086, "11111111-2222-4333-8444-555555555555"};
  start(options);
  std::string token = signIn("demo@example.com", "demo-pass-2026");

  Table first = *api->Inbox(Context(), token, 0).table;
  ASSERT_GE(first["items"].size(), 3u);
  long long newest = first["items"][0]["id"];
  std::this_thread::sleep_for(120ms);
  Table later = *api->Inbox(Context(), token, newest).table;
  ASSERT_FALSE(later["items"].empty());
  EXPECT_GT(later["items"][0]["id"].get<long long>(), newest);

  Reply who = api->doContext(Context(), "GET", "/app/v1/whoami", "");
  EXPECT_EQ((*who.table)["ip"], "127.0.0.1");
  EXPECT_EQ((*who.table)["mirtal"]["exit"], "test-exit");

  Table vnext = (*api->Xray(Context(), token, "").table)["config"]["outbounds"][0]["settings"]["vnext"][0];
  EXPECT_EQ(vnext["port"], 10086);
  EXPECT_EQ(vnext["users"][0]["id"], "11111111-2222-4333-8444-555555555555");

  service->script(0, "GET", "/app/v1/desktop-login/abc", repeated(answer(200, R"({"pending":true})"), 2));
  EXPECT_EQ((*api->DesktopLoginPoll(Context(), "abc").table)["pending"], true);
  EXPECT_EQ((*api->DesktopLoginPoll(Context(), "abc").table)["pending"], true);
  EXPECT_EQ(code(api->DesktopLoginPoll(Context(), "abc")), "invalid_code");
}

}  // namespace
}  // namespace mirtal
