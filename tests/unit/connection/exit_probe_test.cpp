#include "connection/exit_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "devservice/fake_service.h"
#include "fakes/connect_proxy.h"
#include "fakes/eventually.h"
#include "fakes/scoped_env.h"
#include "util/version.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using devservice::FakeService;
using devservice::Scripted;

constexpr const char* kWhoami = "/app/v1/whoami";
const ProbeTiming kFast{.retryInterval = 50ms, .requestTimeout = 6000ms};

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

TEST(ExitCheck, VerdictsInTheirOrder) {
  struct Case {
    const char* answer;
    std::optional<const char*> reference;
    const char* verdict;
  } cases[] = {
      {R"({"ip": "::ffff:203.0.113.7"})", "203.0.113.7", "direct"},
      {R"({"ip": "203.0.113.7", "mirtal": {"exit": "nl"}})", "::ffff:203.0.113.7", "direct"},
      {R"({"ip": "2001:db8::1"})", "2001:DB8:0::1", "direct"},
      {R"({"ip": "203.0.113.7"})", std::nullopt, "unconfirmed"},
      {R"({"ip": "203.0.113.7", "mirtal": {"exit": "nl"}})", std::nullopt, "confirmed"},
      {R"({"ip": "198.51.100.1", "mirtal": {"exit": "nl"}})", "203.0.113.7", "confirmed"},
      {R"({"ip": "203.0.113.7", "mirtal": "nl"})", "198.51.100.1", "unconfirmed"},
      // Without a valid address the verdict is never "direct".
      {R"({"ip": "203.0.113.7.1"})", "203.0.113.7", "unconfirmed"},
      {R"({"mirtal": {}})", "203.0.113.7", "confirmed"},
  };
  for (const auto& c : cases) {
    std::optional<IpAddress> reference;
    if (c.reference) reference = ip(*c.reference);
    EXPECT_EQ(exitCheck(json::parse(c.answer), reference), c.verdict) << c.answer;
  }
}

TEST(ProbeIP, OnlyWholeAddresses) {
  EXPECT_EQ(probeIP(json::parse(R"({"ip": "203.0.113.7"})")), ip("::ffff:203.0.113.7"));
  EXPECT_EQ(probeIP(json::parse(R"({"ip": "2001:db8::1"})"))->text(), "2001:db8::1");
  for (const char* answer : {R"({})", R"({"ip": 7})", R"({"ip": ""})", R"({"ip": "1.2.3"})",
                             R"({"ip": "1.2.3.4x"})", R"({"ip": "1.2.3.256"})", R"({"ip": " 1.2.3.4"})",
                             R"({"ip": "example.com"})", R"({"ip": "::ffff:1.2.3.4.5"})", "null", "[]"})
    EXPECT_FALSE(probeIP(json::parse(answer))) << answer;
}

class ExitProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
  }

  ProbeService target(std::size_t preferred = 0) const {
    return {.origins = service->origins(), .preferred = preferred, .caFile = service->caFile()};
  }
  void script(Scripted answer) { service->script(std::nullopt, "GET", kWhoami, std::move(answer)); }
  std::vector<std::size_t> originsAsked() const {
    std::vector<std::size_t> origins;
    for (const auto& r : service->requests()) origins.push_back(r.origin);
    return origins;
  }

  std::unique_ptr<FakeService> service;
};

TEST_F(ExitProbe, AnswerOfTheServiceWithItsHeaders) {
  auto answer = probe(Context(), target(), "", 10s, std::nullopt, kFast);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["ip"], "127.0.0.1");
  EXPECT_EQ(exitCheck(*answer, std::nullopt), "unconfirmed");

  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("X-Mirtal-Client"), "windows");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("MirtalVPN-Windows/") + versionName());
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(ExitProbe, AttemptsAlternateFromThePreferredOrigin) {
  script({.status = 503, .body = "{}", .times = 3});
  auto answer = probe(Context(), target(1), "", 10s, std::nullopt, kFast);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(originsAsked(), (std::vector<std::size_t>{1, 0, 1, 0}));
}

TEST_F(ExitProbe, ServiceUnavailableForTheWholeLimit) {
  script({.status = 503, .body = "{}", .times = 0});
  auto started = std::chrono::steady_clock::now();
  auto answer = probe(Context(), target(), "", 500ms, std::nullopt, {.retryInterval = 100ms});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "http_503");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);  // far below the next attempt's own timeout: it ended at the limit
  // Retried until the limit, never faster than once per interval.
  EXPECT_GE(service->requests().size(), 2u);
  EXPECT_LE(service->requests().size(), 6u);
}

TEST_F(ExitProbe, DirectExitIsStickyUntilAnAttemptPasses) {
  IpAddress direct = ip("127.0.0.1");
  // The service sees 127.0.0.1, the direct address; then it hangs past the limit.
  script({.status = 200, .body = R"({"ip": "127.0.0.1"})"});
  script({.status = 200, .body = "{}", .delay = 10s, .times = 0});
  auto answer = probe(Context(), target(), "", 2000ms, direct, kFast);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), directExitError);

  service->clearScripts();
  script({.status = 200, .body = R"({"ip": "::ffff:127.0.0.1"})"});
  script({.status = 200, .body = R"({"ip": "198.51.100.4", "mirtal": {"exit": "nl-ams-1"}})"});
  answer = probe(Context(), target(), "", 10s, direct, kFast);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(exitCheck(*answer, direct), "confirmed");
}

TEST_F(ExitProbe, UnusableAnswers) {
  std::string huge = R"({"ip": "198.51.100.4", "pad": ")" + std::string(1'100'000, 'x') + R"("})";
  std::string fits = R"({"ip": "198.51.100.4", "pad": ")" + std::string(1'000'000, 'x') + R"("})";
  struct Case {
    Scripted answer;
    std::string error;
  } cases[] = {
      {{.status = 200, .body = huge, .times = 0}, "invalid_probe_response"},
      {{.status = 200, .body = "not json", .times = 0}, "invalid_probe_response"},
      {{.status = 200, .body = R"({"ip": "nowhere"})", .times = 0}, "invalid_probe_response"},
      {{.status = 404, .body = "{}", .times = 0}, "http_404"},
      {{.status = 200, .body = fits, .times = 0}, ""},
  };
  for (auto& c : cases) {
    service->clearScripts();
    service->clearRequests();
    script(c.answer);
    // A failure is retried until the limit; once a second attempt has begun the first one was
    // judged, so the probe is cancelled there instead of waiting the limit out.
    Context ctx;
    std::atomic<bool> ended = false;
    std::jthread canceller([&] {
      if (testing::eventually([&] { return ended || service->requests().size() >= 2; }, 20s)) ctx.cancel();
    });
    auto answer = probe(ctx, target(), "", 20s, std::nullopt, kFast);
    ended = true;
    EXPECT_EQ(errorCode(answer), c.error) << c.answer.body.substr(0, 40);
  }
}

TEST_F(ExitProbe, CancellationEndsAHangingRequestAtOnce) {
  script({.status = 200, .body = "{}", .delay = 10s, .times = 0});
  Context ctx;
  std::jthread canceller([&] {
    // Once the request hangs at the service.
    (void)testing::eventually([&] { return !service->requests().empty(); }, 20s);
    ctx.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = probe(ctx, target(), "", 20s, std::nullopt, kFast);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // before the answer's 10 s delay
}

// The proxy variables of the environment set for one test.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const std::string& proxy, const std::string& exceptions) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(name, proxy);
    for (const char* name : {"no_proxy", "NO_PROXY"}) env_.set(name, exceptions);
  }

 private:
  testing::ScopedEnv env_;
};

TEST_F(ExitProbe, ExplicitProxyWinsOverTheEnvironment) {
  testing::ConnectProxy proxy;
  std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  {
    // The environment names a dead proxy and exempts every host: the probe still goes
    // through its own proxy.
    ProxyEnvironment env("http://127.0.0.1:1", "*");
    auto answer = probe(Context(), target(), address, 10s, std::nullopt, kFast);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(proxy.tunnels(), 1);
  }
  {
    // Without a proxy address the environment's proxy is ignored.
    ProxyEnvironment env("http://" + address, "");
    auto answer = probe(Context(), target(), "", 10s, std::nullopt, kFast);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(proxy.tunnels(), 1);
  }
}

TEST_F(ExitProbe, EveryAttemptOpensItsOwnConnection) {
  testing::ConnectProxy proxy;
  script({.status = 503, .body = "{}", .times = 2});
  auto answer =
      probe(Context(), target(), "127.0.0.1:" + std::to_string(proxy.port()), 10s, std::nullopt, kFast);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(proxy.tunnels(), 3);
}

TEST_F(ExitProbe, DeadProxyFailsWithTheTransportError) {
  auto answer = probe(Context(), target(), "127.0.0.1:1", 1500ms, std::nullopt, kFast);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("network: ")) << answer.error().text();
}

}  // namespace
}  // namespace mirtal
