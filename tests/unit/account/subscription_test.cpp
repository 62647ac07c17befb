#include "account/subscription.h"

#include <gtest/gtest.h>

#include "fakes/app_fixture.h"
#include "fakes/eventually.h"

namespace mirtal {
namespace {

using nlohmann::json;
using devservice::Scripted;

TEST(SubscriptionKey, Table) {
  struct Case {
    json session;
    std::string key;
  };
  const Case cases[] = {
      {json::object(), ""},
      {json{{"subscription", "active"}}, ""},
      {json{{"subscription", json::object()}}, "[null,null,null]"},
      {json{{"subscription", {{"device_limit", 3}, {"expires_at", "2027-01-01"}, {"active", true}}}},
       R"(["2027-01-01",null,3])"},
      {json{{"subscription", {{"expires_at", "x"}, {"tariff_title", "90 дней"}, {"device_limit", "5"}}}},
       R"(["x","90 дней","5"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(subscriptionKey(c.session), c.key) << c.session.dump();
}

TEST(SubscriptionActive, OnlyTheBooleanTrue) {
  EXPECT_TRUE(subscriptionActive(json{{"subscription", {{"active", true}}}}));
  for (const json& session : {json(nullptr), json::object(), json{{"subscription", true}},
                              json{{"subscription", json::object()}}, json{{"subscription", {{"active", false}}}},
                              json{{"subscription", {{"active", "true"}}}}, json{{"subscription", {{"active", 1}}}}})
    EXPECT_FALSE(subscriptionActive(session)) << session.dump();
}

class SubscriptionTest : public testing::AppFixture {
 protected:
  App& signedIn() {
    App& a = startApp(stored{.Token = demoToken()});
    shell.waitForState([](const json& s) { return s["servers"].is_array(); });
    return a;
  }
};

TEST_F(SubscriptionTest, PassThroughAnswersOrOnlyTheError) {
  App& a = signedIn();
  json catalog = a.Catalog();
  ASSERT_TRUE(catalog.contains("tariffs")) << catalog.dump();
  EXPECT_TRUE(a.Devices().contains("devices"));
  EXPECT_EQ(a.ApplyPromo("NO-SUCH-CODE"), (json{{"error", "promo_not_found"}}));
  service->script(std::nullopt, "GET", "/app/v1/catalog", Scripted{502, "<html>bad gateway</html>", "text/html"});
  EXPECT_EQ(a.Catalog(), (json{{"error", "http_502"}}));
  EXPECT_EQ(a.GetState().Error, "");  // pass-through calls change no state
}

TEST_F(SubscriptionTest, PayWithoutLinkOpensNothingAndWatchesNothing) {
  App& a = signedIn();
  service->script(std::nullopt, "POST", "/app/v1/pay", Scripted{200, R"({"pay_url":""})"});
  service->clearRequests();
  EXPECT_EQ(a.Pay("t90", "card"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(requestsTo("/app/v1/session"), 0u);
  for (const auto& call : shell.calls()) EXPECT_EQ(call.rfind("open ", 0), std::string::npos) << call;
}

TEST_F(SubscriptionTest, PaymentSeenWithinOneCheckReloadsServers) {
  App& a = signedIn();
  json tariffs = a.Catalog()["tariffs"];
  ASSERT_FALSE(tariffs.empty());
  EXPECT_EQ(a.Pay(tariffs[0]["id"].get<std::string>(), "sbp"), "");
  std::string link = shell.calls().back();
  ASSERT_EQ(link.rfind("open ", 0), 0u) << link;
  auto from = link.find("/pay/") + 5;
  std::string paymentId = link.substr(from, link.find('?', from) - from);
  service->clearRequests();
  ASSERT_TRUE(service->backend().confirmPayment(paymentId));
  // The watch sees the new subscription and reloads the list once, then ends.
  ASSERT_TRUE(testing::eventually([&] { return requestsTo("/app/v1/xray") > 0; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten more checks: a second reload would show
  EXPECT_EQ(requestsTo("/app/v1/xray"), 1u);
  EXPECT_LE(requestsTo("/app/v1/session"), 2u);
}

TEST_F(SubscriptionTest, PaymentFailureIsShown) {
  App& a = signedIn();
  service->script(std::nullopt, "POST", "/app/v1/pay", Scripted{503, R"({"error":"payment_unavailable"})"});
  EXPECT_EQ(a.Pay("t90", "card"), "payment_unavailable");
  EXPECT_EQ(a.GetState().Error, "payment_unavailable");
}

TEST_F(SubscriptionTest, ResetDevicesClearsOnlyTheDeviceLimit) {
  App& a = signedIn();
  a.setError(Error::api("device_limit", 403));
  EXPECT_EQ(a.ResetDevices(), "");
  EXPECT_EQ(a.GetState().Error, "");

  a.setError(Error::api("no_subscription", 403));
  EXPECT_EQ(a.ResetDevices(), "");
  EXPECT_EQ(a.GetState().Error, "no_subscription");

  a.setError(Error::api("device_limit", 403));
  service->script(std::nullopt, "POST", "/app/v1/devices/reset", Scripted{409, R"({"error":"reset_failed"})"});
  EXPECT_EQ(a.ResetDevices(), "reset_failed");
  EXPECT_EQ(a.GetState().Error, "device_limit");
}

TEST_F(SubscriptionTest, TrialAppliesTheAnsweredSession) {
  App& a = startApp();
  ASSERT_EQ(a.RegisterPassword("trial-user@example.com", "long-enough-pass-1", "Пробный"), "");
  EXPECT_EQ(a.TakeTrial(), "");
  EXPECT_EQ(a.GetState().Session["subscription"]["is_trial"], true);
  EXPECT_FALSE(a.GetState().Servers.empty());
  EXPECT_EQ(a.TakeTrial(), "trial_used");
  EXPECT_EQ(a.GetState().Error, "trial_used");
}

TEST_F(SubscriptionTest, SupportAndAddressesOpenThroughTheShell) {
  App& a = signedIn();
  a.OpenSupport();
  EXPECT_EQ(shell.calls().back(), "open " + builtInAPISettings().supportLink);
  a.OpenURL("https://mirtalvpn.com/news/1");
  EXPECT_EQ(shell.calls().back(), "open https://mirtalvpn.com/news/1");
  std::size_t opened = shell.calls().size();
  for (const char* refused : {"javascript:alert(1)", "http://evil.example/", "file:///etc/passwd", "mailto:a@b.c"})
    a.OpenURL(refused);
  EXPECT_EQ(shell.calls().size(), opened) << shell.calls().back();
}

}  // namespace
}  // namespace mirtal
