#include "api/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/proxy_route.h"
#include "fakes/connect_proxy.h"
#include "fakes/scoped_env.h"
#include "fakes/scripted_http.h"
#include "unit/api/fake_service_fixture.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using ScriptedReply = ScriptedHttpServer::Reply;

HttpRequest get(const std::string& url, std::size_t readLimit = 1024) {
  return {.method = "GET",
          .url = url,
          .headers = {},
          .body = std::nullopt,
          .timeout = 20s,
          .readLimit = readLimit};
}

TEST(Transport, ReadsEachBodyAsItsFramingSays) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t readLimit;
    int status;
    const char* body;
  } cases[] = {
      {"a length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 1024, 200, "hello"},
      {"chunks, an extension and a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: "
        "t\r\n\r\n"},
       1024,
       200,
       "hello world"},
      {"the connection's end", {"HTTP/1.0 200 OK\r\n\r\nuntil the end", true}, 1024, 200, "until the end"},
      {"after an informational answer",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
       1024,
       201,
       "ok"},
      {"bare line feeds", {"HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno"}, 1024, 404, "no"},
      {"no content, connection held", {"HTTP/1.1 204 No Content\r\n\r\n"}, 1024, 204, ""},
      {"broken off after the status",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal", true},
       1024,
       200,
       "hal"},
      {"a length past the limit, connection held",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"},
       4,
       200,
       "0123"},
      {"chunks past the limit",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello!\r\n"},
       4,
       200,
       "hell"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({c.reply});
    Transport transport;
    auto answer = transport.send(Context(), get(server.origin() + "/x", c.readLimit));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().error.text();
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
  }
}

// Takes bodies of the statuses it is given, and stops after `stopAfter` pieces.
class CollectingSink : public BodySink {
 public:
  CollectingSink(int wanted, int stopAfter = 1 << 30) : wanted_(wanted), stopAfter_(stopAfter) {}
  bool accepts(int status) override { return status == wanted_; }
  bool write(std::string_view bytes) override {
    body += bytes;
    return ++pieces_ < stopAfter_;
  }
  std::string body;

 private:
  int wanted_;
  int stopAfter_;
  int pieces_ = 0;
};

TEST(Transport, ASinkTakesTheBodyOfAnAcceptedStatusWithinTheLimit) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::size_t readLimit;
    const char* sunk;
    const char* kept;
  } cases[] = {
      {"a length past the limit", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}, 4, "0123", ""},
      {"chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n"},
       1024,
       "hello!",
       ""},
      {"the connection's end", {"HTTP/1.0 200 OK\r\n\r\nuntil the end", true}, 1024, "until the end", ""},
      {"a status the sink declines",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
       1024,
       "",
       "no"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({c.reply});
    Transport transport;
    CollectingSink sink(200);
    HttpRequest request = get(server.origin() + "/x", c.readLimit);
    request.sink = &sink;
    auto answer = transport.send(Context(), request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().error.text();
    EXPECT_EQ(sink.body, c.sunk) << c.name;
    EXPECT_EQ(answer->body, c.kept) << c.name;
  }
}

TEST(Transport, ASinkThatStopsEndsTheReadAndTheConnection) {
  const ScriptedReply reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n"};
  ScriptedHttpServer server({reply, reply});
  Transport transport;
  CollectingSink sink(200, 1);
  HttpRequest request = get(server.origin() + "/x");
  request.sink = &sink;
  auto answer = transport.send(Context(), request);
  ASSERT_TRUE(answer) << answer.error().error.text();
  EXPECT_EQ(sink.body, "a");
  ASSERT_TRUE(transport.send(Context(), get(server.origin() + "/x")));
  EXPECT_EQ(server.connections(), 2) << "a half-read answer leaves its connection unusable";
}

TEST(Transport, NoAnswerIsANetworkError) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* error;
  } cases[] = {
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n", true}, "network: network_error: not an HTTP answer"},
      {"closed unanswered", {"", true}, "network: eof"},
      {"a length that is no number",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", true},
       "network: network_error: bad Content-Length"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({c.reply});
    Transport transport;
    auto answer = transport.send(Context(), get(server.origin() + "/x"));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().error.text(), c.error) << c.name;
    EXPECT_FALSE(answer.error().unbuildable) << c.name;
  }
}

TEST(Transport, WritesTheRequestAsGiven) {
  ScriptedHttpServer server(
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  Transport transport;
  const std::string body = R"({"a":1})";
  ASSERT_TRUE(transport.send(Context(), {.method = "POST",
                                         .url = server.origin() + "/app/v1/login?x=1",
                                         .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                                         .body = body,
                                         .timeout = 20s,
                                         .readLimit = 1024}));
  ASSERT_TRUE(transport.send(Context(), {.method = "POST",
                                         .url = server.origin() + "/app/v1/logout",
                                         .headers = {},
                                         .body = std::nullopt,
                                         .timeout = 20s,
                                         .readLimit = 1024}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "POST /app/v1/login?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nContent-Type: application/json\r\nX-Empty: \r\nContent-Length: 7\r\n\r\n");
  EXPECT_NE(requests[1].find("\r\nContent-Length: 0\r\n"), std::string::npos) << requests[1];
}

TEST(Transport, KeepsAConnectionForTheNextRequestUnlessAskedForAFreshOne) {
  const ScriptedReply kept{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  {
    ScriptedHttpServer server({kept, kept, kept});
    Transport transport;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport.send(Context(), get(server.origin() + "/x")));
    EXPECT_EQ(server.connections(), 1);
  }
  {
    ScriptedHttpServer server({kept, kept});
    Transport transport;
    for (int i = 0; i < 2; ++i) {
      HttpRequest request = get(server.origin() + "/x");
      request.freshConnection = true;
      ASSERT_TRUE(transport.send(Context(), request));
    }
    EXPECT_EQ(server.connections(), 2);
    EXPECT_NE(server.requests()[0].find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

TEST(Transport, AKeptConnectionTheServerDropsIsReplacedUnseen) {
  // The second request reaches the kept connection, which the server then closes unanswered:
  // the request goes again on a new one.
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"},
                             {"", true},
                             {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}});
  Transport transport;
  ASSERT_TRUE(transport.send(Context(), get(server.origin() + "/x")));
  auto second = transport.send(Context(), get(server.origin() + "/x"));
  ASSERT_TRUE(second) << second.error().error.text();
  EXPECT_EQ(second->body, "2");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Transport, TheRequestLimitAndTheCallersEndAreTold) {
  ScriptedHttpServer server({});  // reads requests, answers none
  Transport transport;
  HttpRequest request = get(server.origin() + "/x");
  request.timeout = 100ms;
  auto limited = transport.send(Context(), request);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().error.text(), "network: timeout");

  Context ctx;
  request.timeout = 60s;
  std::jthread canceller([&] {
    while (server.requests().size() < 2) std::this_thread::sleep_for(1ms);
    ctx.cancel();
  });
  auto cancelled = transport.send(ctx, request);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.text(), "canceled");
}

TEST(Transport, RefusesRequestsItCannotBuild) {
  Transport transport;
  for (HttpRequest request :
       {get("ftp://127.0.0.1/x"), get("http://user@127.0.0.1/x"), get("http://127.0.0.1/ä"),
        HttpRequest{.method = "GE T", .url = "http://127.0.0.1/"},
        HttpRequest{.method = "GET", .url = "http://127.0.0.1/", .headers = {{"X", "a\r\nB: c"}}},
        HttpRequest{.method = "GET", .url = "http://127.0.0.1/", .headers = {{"X:", "a"}}}}) {
    auto answer = transport.send(Context(), request);
    ASSERT_FALSE(answer) << request.method << " " << request.url;
    EXPECT_TRUE(answer.error().unbuildable) << answer.error().error.text();
  }
}

TEST(ProxyRoute, NoProxyListsExemptHostsAndTheirNames) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  } cases[] = {
      {"*", "api.mirtalvpn.com", true},
      {"mirtalvpn.com", "api.mirtalvpn.com", true},
      {".mirtalvpn.com", "api.mirtalvpn.com", true},
      {"mirtalvpn.com", "mirtalvpn.com", true},
      {"mirtalvpn.com", "notmirtalvpn.com", false},
      {"localhost, 127.0.0.1:8443", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"::1", "::1", true},
      {"10.0.0.1", "10.0.0.10", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exemptFromProxy(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

class TransportThroughProxy : public FakeServiceTest {
 protected:
  testing::ScopedEnv env;
  testing::ConnectProxy proxy;
};

TEST_F(TransportThroughProxy, TheEnvironmentsProxyCarriesTheRequestUnlessExempt) {
  Transport transport(service->caFile());
  const std::string url = service->origins()[0] + "/app/v1/version?platform=windows";
  env.set("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  auto through = transport.send(Context(), get(url, 65536));
  ASSERT_TRUE(through) << through.error().error.text();
  EXPECT_EQ(through->status, 200);
  EXPECT_EQ(proxy.tunnels(), 1);

  env.set("no_proxy", "localhost,127.0.0.1");
  HttpRequest fresh = get(url, 65536);
  fresh.freshConnection = true;
  ASSERT_TRUE(transport.send(Context(), fresh));
  EXPECT_EQ(proxy.tunnels(), 1);

  env.set("https_proxy", "socks5://127.0.0.1:1080");
  env.set("no_proxy", "");
  auto unsupported = transport.send(Context(), fresh);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().error.text(), "bad_request: proxy of kind socks5 is not supported");
}

TEST(TransportInTheClear, AProxyGetsTheWholeAddress) {
  ScriptedHttpServer proxy({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
  Transport transport;
  HttpRequest request = get("http://service.example:8080/app?x=1");
  request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  auto answer = transport.send(Context(), request);
  ASSERT_TRUE(answer) << answer.error().error.text();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with(
      "GET http://service.example:8080/app?x=1 HTTP/1.1\r\nHost: service.example:8080\r\n"))
      << proxy.requests()[0];
}

}  // namespace
}  // namespace mirtal
