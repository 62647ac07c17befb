#include "api/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_service_fixture.h"
#include "util/version.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using devservice::answer;
using devservice::hang;

using APITest = FakeServiceTest;

TEST_F(APITest, RefusedOriginFallsOverAndTheAnsweringOneBecomesActive) {
  service->refuse(0);
  Reply first = api->Version(Context());
  ASSERT_TRUE(first) << first.error->text();
  EXPECT_EQ(api->active(), 1u);

  // With the first origin back, requests still start at the one that answered last, and an
  // error status there is final: the other origin is not asked.
  ASSERT_TRUE(service->reopen(0));
  service->script(1, "GET", "/app/v1/session", answer(503, R"({"error":"maintenance"})"));
  Reply failed = api->Session(Context(), "tok");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->isApi());
  EXPECT_EQ(errorCode(*failed.error), "maintenance");
  EXPECT_EQ(failed.error->status(), 503);
  EXPECT_EQ(failed.table->value("error", ""), "maintenance");
  EXPECT_TRUE(requestsOn(0).empty());
  EXPECT_EQ(api->active(), 1u);
}

TEST_F(APITest, NoOriginAnsweringIsNetwork) {
  service->refuse(0);
  service->refuse(1);
  Reply reply = api->Version(Context());
  EXPECT_EQ(reply.error, Error::api("network", 0));
  EXPECT_FALSE(reply.table);
}

TEST_F(APITest, UntrustedCertificateIsNoAnswer) {
  APISettings s = settings();
  s.caFile.clear();
  API untrusting(s, {"h", "d"});
  EXPECT_EQ(untrusting.Version(Context()).error, Error::api("network", 0));
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(APITest, AnswersBecomeTablesOrErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::optional<std::string> code;  // none: success
    Table table;
  };
  const std::vector<Case> cases = {
      {"json object",
       200,
       R"({"a":1,"b":[true,"x"]})",
       "application/json",
       {},
       {{"a", 1}, {"b", {true, "x"}}}},
      {"empty body", 200, "", "application/json", {}, Table::object()},
      {"not json", 200, "<html>hello</html>", "text/html", {}, Table::object()},
      {"json array", 200, "[1,2]", "application/json", {}, Table::object()},
      {"json null", 200, "null", "application/json", {}, Table::object()},
      {"cut short", 200, R"({"a":)", "application/json", {}, Table::object()},
      {"redirect", 302, "", "text/plain", {}, Table::object()},
      {"html 404", 404, "<html><body>Not Found</body></html>", "text/html", "http_404", Table::object()},
      {"service code",
       401,
       R"({"error":"invalid_credentials"})",
       "application/json",
       "invalid_credentials",
       {{"error", "invalid_credentials"}}},
      {"error not text", 502, R"({"error":5})", "application/json", "http_502", {{"error", 5}}},
      {"empty error", 500, R"({"error":""})", "application/json", "http_500", {{"error", ""}}},
      {"deep nesting",
       200,
       std::string(100000, '[') + std::string(100000, ']'),
       "application/json",
       {},
       Table::object()},
      {"deep object",
       200,
       R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
       "application/json",
       {},
       Table::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->script(std::nullopt, "GET", "/app/v1/version", answer(c.status, c.body, c.contentType));
    Reply reply = api->Version(Context());
    ASSERT_TRUE(reply.table);
    EXPECT_EQ(*reply.table, c.table);
    if (c.code) {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(*reply.error, Error::api(*c.code, c.status));
    } else {
      EXPECT_FALSE(reply.error) << reply.error->text();
    }
  }
}

TEST_F(APITest, OnlyTheFirstEightMebibytesAreRead) {
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  // An object padded to exactly the limit, then one byte that would spoil it if it were read.
  std::string padded = R"({"a":1})";
  padded.resize(kLimit, ' ');
  service->script(std::nullopt, "GET", "/app/v1/catalog", answer(200, padded + "x"));
  Reply cut = api->Catalog(Context(), "tok");
  EXPECT_FALSE(cut.error);
  EXPECT_EQ(*cut.table, (Table{{"a", 1}}));

  // A large answer that is cut inside a value decodes to nothing, without harm.
  std::string huge = R"({"pad":")" + std::string(kLimit + 4096, 'x') + R"("})";
  service->script(std::nullopt, "GET", "/app/v1/catalog", answer(200, huge));
  Reply spoilt = api->Catalog(Context(), "tok");
  EXPECT_FALSE(spoilt.error);
  EXPECT_EQ(*spoilt.table, Table::object());
}

TEST_F(APITest, EndedContextWhileTheFirstOriginHangsReturnsAtOnce) {
  service->script(0, "GET", "/app/v1/xray", hang(60s));
  for (const char* how : {"cancel", "deadline"}) {
    SCOPED_TRACE(how);
    Context ctx = std::string(how) == "cancel" ? Context().withCancel() : Context().withTimeout(300ms);
    std::jthread canceller;
    if (std::string(how) == "cancel")
      canceller = std::jthread([ctx] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
      });
    auto begun = std::chrono::steady_clock::now();
    Reply reply = api->Xray(ctx, "tok", "");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(errorCode(*reply.error), std::string(how) == "cancel" ? "canceled" : "deadline_exceeded");
    EXPECT_FALSE(reply.error->isApi());
    EXPECT_TRUE(requestsOn(1).empty());
    EXPECT_EQ(api->active(), 0u);
    service->script(0, "GET", "/app/v1/xray", hang(60s));
  }
}

TEST_F(APITest, RequestLimitMovesOnToTheNextOrigin) {
  APISettings s = settings();
  s.requestTimeout = 1s;
  API hurried(s, {"h", "d"});
  service->script(0, "GET", "/app/v1/version", hang(60s));
  Reply reply = hurried.Version(Context());
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(hurried.active(), 1u);
}

TEST_F(APITest, UnbuildableRequestsFailAtOnceWithoutTryingOtherOrigins) {
  EXPECT_FALSE(api->doContext(Context(), "BAD METHOD", "/app/v1/version", ""));
  EXPECT_FALSE(api->doContext(Context(), "GET", "/app/v1/version", "", std::nullopt,
                              {{"X-Evil", "a\r\nInjected: 1"}}));
  EXPECT_FALSE(api->doContext(Context(), "GET", "/app/v1/version", "tok\r\nInjected: 1"));
  Reply badBody = api->doContext(Context(), "POST", "/app/v1/promo", "", Table{{"code", "\xff\xfe"}});
  ASSERT_TRUE(badBody.error);
  EXPECT_FALSE(badBody.error->isApi());

  APISettings s = settings();
  s.origins.insert(s.origins.begin(), "not an address");
  API misconfigured(s, {"h", "d"});
  Reply reply = misconfigured.Version(Context());
  ASSERT_TRUE(reply.error);
  EXPECT_NE(errorCode(*reply.error), "network");
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(APITest, UnreadableCAFileIsAClearError) {
  APISettings s = settings();
  s.caFile = "/nonexistent/ca.pem";
  API broken(s, {"h", "d"});
  Reply reply = broken.Version(Context());
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(errorCode(*reply.error).starts_with("ca_file:"));
}

TEST_F(APITest, HeadersAreSetUnderCanonicalNames) {
  Reply reply = api->doContext(Context(), "GET", "/app/v1/version", "", std::nullopt,
                               {{"x-custom-thing", "1"}, {"X-CUSTOM-THING", "2"}, {"accept", "text/plain"}});
  ASSERT_TRUE(reply);
  auto request = lastRequest();
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(request.headers.count("X-Custom-Thing"), 1u);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Custom-Thing"), names.end());
  EXPECT_EQ(request.header("X-Custom-Thing"), "2");
  EXPECT_EQ(request.headers.count("Accept"), 1u);
  EXPECT_EQ(request.header("Accept"), "text/plain");
  EXPECT_EQ(request.header("X-Mirtal-Client"), "windows");
  EXPECT_EQ(request.header("User-Agent"), std::string("MirtalVPN-Windows/") + versionName());
  EXPECT_FALSE(request.hasHeader("Authorization"));
}

TEST_F(APITest, ConcurrentRequestsShareOneClient) {
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i)
          if (api->Version(Context())) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), 30);
}

}  // namespace
}  // namespace mirtal
