#include <gtest/gtest.h>

#include <functional>

#include "api/api.h"
#include "fake_service_fixture.h"
#include "util/version.h"

namespace mirtal {
namespace {

using devservice::answer;
using EndpointsTest = FakeServiceTest;

TEST_F(EndpointsTest, EveryOperationSendsItsRequest) {
  struct Case {
    std::function<Reply(const API&)> call;
    std::string method;
    std::string target;
    bool authorized;
    Table body;  // null: no body at all
  };
  const std::string dev = "Windows · TEST-PC";
  const std::vector<Case> cases = {
      {[](const API& a) { return a.Login(Context(), "u@x.io", "pw"); },
       "POST",
       "/app/v1/login",
       false,
       {{"login", "u@x.io"}, {"password", "pw"}, {"device_name", dev}}},
      {[](const API& a) { return a.Register(Context(), "u@x.io", "pw", "Имя"); },
       "POST",
       "/app/v1/register",
       false,
       {{"login", "u@x.io"}, {"password", "pw"}, {"name", "Имя"}, {"device_name", dev}}},
      {[](const API& a) { return a.DesktopLoginStart(Context()); },
       "POST",
       "/app/v1/desktop-login",
       false,
       {{"device_name", dev}}},
      {[](const API& a) { return a.DesktopLoginPoll(Context(), "a/b c"); }, "GET", "/app/v1/desktop-login/a%2Fb%20c",
       false, nullptr},
      {[](const API& a) { return a.TelegramLoginStart(Context()); },
       "POST",
       "/app/v1/telegram-login",
       false,
       {{"device_name", dev}}},
      {[](const API& a) { return a.TelegramLoginPoll(Context(), "x?y#z"); }, "GET", "/app/v1/telegram-login/x%3Fy%23z",
       false, nullptr},
      {[](const API& a) { return a.Session(Context(), "tok"); }, "GET", "/app/v1/session", true, nullptr},
      {[](const API& a) { return a.Logout(Context(), "tok"); }, "POST", "/app/v1/logout", true, nullptr},
      {[](const API& a) { return a.Trial(Context(), "tok"); }, "POST", "/app/v1/trial", true, nullptr},
      {[](const API& a) { return a.Promo(Context(), "tok", "WELCOME10"); },
       "POST",
       "/app/v1/promo",
       true,
       {{"code", "WELCOME10"}}},
      {[](const API& a) { return a.Catalog(Context(), "tok"); }, "GET", "/app/v1/catalog", true, nullptr},
      {[](const API& a) { return a.Pay(Context(), "tok", "quarter", "sbp"); },
       "POST",
       "/app/v1/pay",
       true,
       {{"tariff_id", "quarter"}, {"method", "sbp"}}},
      {[](const API& a) { return a.Devices(Context(), "tok"); }, "GET", "/app/v1/devices", true, nullptr},
      {[](const API& a) { return a.ResetDevices(Context(), "tok"); }, "POST", "/app/v1/devices/reset", true, nullptr},
      {[](const API& a) { return a.Inbox(Context(), "tok", 0); }, "GET", "/app/v1/inbox?after=0", true, nullptr},
      {[](const API& a) { return a.Inbox(Context(), "tok", 1234567890123); }, "GET", "/app/v1/inbox?after=1234567890123",
       true, nullptr},
      {[](const API& a) { return a.Xray(Context(), "tok", ""); }, "GET", "/app/v1/xray", true, nullptr},
      {[](const API& a) { return a.Xray(Context(), "tok", "de fra/1"); }, "GET",
       "/app/v1/xray?server=de+fra%2F1", true, nullptr},
      {[](const API& a) { return a.Version(Context()); }, "GET", "/app/v1/version?platform=windows", false, nullptr},
      // An empty token sends no "Authorization" at all.
      {[](const API& a) { return a.Session(Context(), ""); }, "GET", "/app/v1/session", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    service->clearRequests();
    c.call(*api);
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests.front();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), c.authorized ? "Bearer tok" : "");
    EXPECT_EQ(r.hasHeader("Authorization"), c.authorized);
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.hasHeader("Content-Type"));
    } else {
      EXPECT_EQ(Table::parse(r.body), c.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
}

TEST_F(EndpointsTest, XrayCarriesTheDeviceHeaders) {
  api->Xray(Context(), "tok", "nl-ams");
  auto r = lastRequest();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Device-Os", "Windows"},
      {"X-Network", "wifi"},
      {"X-Hwid", "0123456789abcdef0123456789abcdef"},
      {"X-Device-Model", "Windows · TEST-PC"},
      {"X-App-Version-Code", std::to_string(versionCode())},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    auto it =
        std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
    ASSERT_NE(it, r.headers.end()) << "not sent under its canonical name";
    EXPECT_EQ(it->second, value);
  }
}

TEST(Escaping, IsUpperCaseHexOfEveryReservedByte) {
  EXPECT_EQ(escapePathSegment("Не работает/1 ок"),
            "%D0%9D%D0%B5%20%D1%80%D0%B0%D0%B1%D0%BE%D1%82%D0%B0%D0%B5%D1%82%2F1%20%D0%BE%D0%BA");
  EXPECT_EQ(escapePathSegment("a-b_c.d~e?f#g%h+i&j=k"), "a-b_c.d~e%3Ff%23g%25h%2Bi%26j%3Dk");
  EXPECT_EQ(escapeQueryComponent("de fra/1+2"), "de+fra%2F1%2B2");
  EXPECT_EQ(escapePathSegment(""), "");
}

class ReportTest : public FakeServiceTest {};

TEST_F(ReportTest, UploadsTheArchiveWithItsHeaders) {
  constexpr char kArchive[] = "PK\x03\x04\x00\xff binary";
  const std::string archive(kArchive, sizeof kArchive - 1);
  ASSERT_TRUE(api->Report(Context(), "", archive, "Не работает/1 ок"));
  auto r = lastRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/app/v1/report");
  EXPECT_EQ(r.body, archive);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("X-Mirtal-Client"), "windows");
  EXPECT_EQ(r.header("User-Agent"), std::string("MirtalVPN-Windows/") + versionName());
  // "Bearer " even without a token; the server trims the trailing space of a header value.
  ASSERT_TRUE(r.hasHeader("Authorization"));
  EXPECT_EQ(r.header("Authorization"), "Bearer");
  // The server decodes the note's percent-escapes on arrival (see EscapingIsUpperCaseHex).
  EXPECT_EQ(r.header("X-Report-Note"), "Не работает/1 ок");
  ASSERT_EQ(service->backend().reports().size(), 1u);
  EXPECT_EQ(service->backend().reports().front().note, "Не работает/1 ок");
}

TEST_F(ReportTest, AlwaysStartsAtTheFirstOriginAndStopsAtAnAnswer) {
  service->refuse(0);
  ASSERT_TRUE(api->Version(Context()));
  ASSERT_EQ(api->active(), 1u);
  ASSERT_TRUE(service->reopen(0));
  service->clearRequests();

  service->script(0, "POST", "/app/v1/report", answer(413, R"({"error":"report_too_large"})"));
  auto status = api->Report(Context(), "tok", "zip", "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), Error::api("report_too_large", 413));
  EXPECT_TRUE(requestsOn(1).empty());
  EXPECT_EQ(api->active(), 1u);

  service->script(0, "POST", "/app/v1/report", answer(500, "<html>oops</html>", "text/html"));
  EXPECT_EQ(api->Report(Context(), "tok", "zip", "").error(), Error::api("http_500", 500));

  service->refuse(0);
  EXPECT_TRUE(api->Report(Context(), "tok", "zip", ""));
  EXPECT_EQ(requestsOn(1).size(), 1u);
  service->refuse(1);
  EXPECT_EQ(api->Report(Context(), "tok", "zip", "").error(), Error::api("network", 0));
}

}  // namespace
}  // namespace mirtal
