#include "app/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/binding.h"
#include "fakes/raw_connection.h"
#include "fakes/spoiled_json.h"

namespace mirtal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::RawConnection;

const EmbeddedFile kAssets[] = {
    {"index.html",
     "<!doctype html><html><head><title>t</title><script src=\"app.js\"></script></head></html>"},
    {"app.js", "console.log(1)"},
    {"app.css", "body{}"},
    {"img/logo.svg", "<svg/>"},
};

// The bound object of these tests: it counts every call so a refused request can be shown
// to have called nothing.
struct Backend {
  std::atomic<int> calls = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::string Greet(std::string name, int times) {
    ++calls;
    std::string out;
    for (int i = 0; i < times; ++i) out += "hello " + name + ";";
    return out;
  }
  json Table() {
    ++calls;
    return {{"ok", true}, {"list", {1, 2}}};
  }
  void Nothing() { ++calls; }
  std::string Wait() {
    ++calls;
    released.wait();
    return "woke";
  }
  // A call that ends the client, as applying an update does; then is what it asks to run after
  // its answer.
  std::string End() {
    ++calls;
    std::lock_guard lock(endMu);
    afterAnswer(onEnd);
    return "bye";
  }
  void whenEnding(std::function<void()> then) {
    std::lock_guard lock(endMu);
    onEnd = std::move(then);
  }
  std::mutex endMu;  // the test's thread and the bridge's share what the end runs
  std::function<void()> onEnd;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeOptions options;
    options.assets = kAssets;
    options.methods = {
        bindMethod("Greet", &backend, &Backend::Greet), bindMethod("Table", &backend, &Backend::Table),
        bindMethod("Nothing", &backend, &Backend::Nothing), bindMethod("Wait", &backend, &Backend::Wait),
        bindMethod("End", &backend, &Backend::End)};
    options.keepAlive = 100ms;  // so that a reader of a stream that goes away is let go soon
    options.writeClipboard = [this](const std::string& text) {
      std::lock_guard lock(clipboardMu);
      clipboard = text;
      return true;
    };
    auto started = Bridge::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    bridge = std::move(*started);
  }

  void TearDown() override {
    backend.release.set_value();
    if (bridge) bridge->stop();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  std::string code() const {
    return bridge->launchAddress().substr(bridge->launchAddress().find("code=") + 5);
  }

  // Trades the one-time code and returns the "name=value" of the session cookie.
  std::string session() {
    auto res = client().Get("/?code=" + code());
    if (!res) return {};
    const std::string setCookie = res->get_header_value("Set-Cookie");
    return setCookie.substr(0, setCookie.find(';'));
  }

  httplib::Headers pageHeaders(const std::string& cookie) const {
    return {{"Cookie", cookie}, {"Origin", bridge->origin()}};
  }

  httplib::Result callRaw(const httplib::Headers& headers, const std::string& body) {
    return client().Post("/bridge/call", headers, body, "application/json");
  }

  // The head lines the window's page sends with a call, for requests written by hand.
  std::string pageHeadLines(const std::string& cookie) const {
    return "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\nCookie: " + cookie +
           "\r\nOrigin: " + bridge->origin() + "\r\n";
  }

  Backend backend;
  std::mutex clipboardMu;  // written on the bridge's thread
  std::string clipboard;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, OneTimeCodeBecomesAStrictHttpOnlySessionCookieOnce) {
  EXPECT_EQ(bridge->launchAddress().rfind(bridge->origin() + "/?code=", 0), 0u);

  EXPECT_EQ(client().Get("/?code=wrong")->status, 403);

  auto res = client().Get("/?code=" + code());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;

  // Spent: the same code opens nothing a second time, but the holder of the cookie may reload.
  EXPECT_EQ(client().Get("/?code=" + code())->status, 403);
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(client().Get("/?code=" + code(), {{"Cookie", pair}})->status, 303);
}

// A later browser gets an address of its own; the address before it opens nothing any more,
// whether or not it was used.
TEST_F(BridgeTest, RenewedAddressOpensOnceAndVoidsTheOneBefore) {
  const std::string unused = code();
  auto renewed = bridge->renewLaunchAddress();
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(*renewed, bridge->launchAddress());
  EXPECT_NE(code(), unused);

  EXPECT_EQ(client().Get("/?code=" + unused)->status, 403);
  EXPECT_EQ(client().Get("/?code=" + code())->status, 303);
  EXPECT_EQ(client().Get("/?code=" + code())->status, 403);
}

// A browser that opens an address it may not use is told in words how to get a new one; the
// page's calls, its event stream and other programs keep the JSON error.
TEST_F(BridgeTest, RefusedBrowserGetsTheRussianPageAndEveryoneElseJson) {
  const std::string spent = code();
  ASSERT_FALSE(session().empty());
  const std::string port = std::to_string(bridge->port());
  const httplib::Headers browser = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers extra;
  };
  const Case pages[] = {
      {"spent address", "/?code=" + spent, {}},
      {"foreign address", "/?code=" + std::string(64, 'a'), {}},
      {"the page without a session", "/", {}},
      {"the page file without a session", "/index.html", {}},
      {"another session", "/", {{"Cookie", "mirtal_session=0000"}}},
      {"another name for the server", "/?code=" + spent, {{"Host", "localhost:" + port}}},
  };
  for (const auto& c : pages) {
    httplib::Headers headers = browser;
    headers.insert(c.extra.begin(), c.extra.end());
    auto res = client().Get(c.path, headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.what;
    EXPECT_NE(res->body.find("Этот адрес уже использован или недействителен"), std::string::npos) << c.what;
    EXPECT_NE(res->body.find("запустите Миртал VPN ещё раз"), std::string::npos) << c.what;
    // Nothing of it leaves the page: no script, and the browser is told to load nothing.
    EXPECT_EQ(res->body.find("<script"), std::string::npos) << c.what;
    EXPECT_EQ(res->body.find("http"), std::string::npos) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy").rfind("default-src 'none'", 0), 0u) << c.what;
  }

  const json forbidden = {{"error", "forbidden"}};
  auto script = client().Get("/?code=" + spent);
  EXPECT_EQ(script->status, 403);
  EXPECT_EQ(json::parse(script->body, nullptr, false), forbidden) << "a program asking without Accept";
  httplib::Headers pageCall = browser;
  pageCall.emplace("Origin", bridge->origin());
  auto call = callRaw(pageCall, R"({"method":"Nothing","args":[]})");
  EXPECT_EQ(call->status, 403);
  EXPECT_EQ(json::parse(call->body, nullptr, false), forbidden) << "a call without the cookie";
  auto stream = client().Get("/bridge/events", {{"Accept", "text/event-stream"}});
  EXPECT_EQ(stream->status, 403);
  EXPECT_EQ(json::parse(stream->body, nullptr, false), forbidden) << "the event stream without the cookie";
  EXPECT_EQ(backend.calls, 0);
}

TEST_F(BridgeTest, RefusesRequestsNotFromTheWindowsPageAndCallsNothing) {
  const std::string cookie = session();
  ASSERT_FALSE(cookie.empty());
  const std::string body = R"({"method":"Nothing","args":[]})";
  const std::string port = std::to_string(bridge->port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    bool streamRefused = true;  // a browser sends no Origin when it opens its own event stream
  };
  const Case cases[] = {
      {"no cookie", {{"Origin", bridge->origin()}}},
      {"another session", {{"Cookie", "mirtal_session=0000"}, {"Origin", bridge->origin()}}},
      {"foreign Host", {{"Cookie", cookie}, {"Origin", bridge->origin()}, {"Host", "evil.example:" + port}}},
      {"localhost Host", {{"Cookie", cookie}, {"Origin", bridge->origin()}, {"Host", "localhost:" + port}}},
      {"foreign Origin", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"no Origin", {{"Cookie", cookie}}, false},
  };
  for (const auto& c : cases) {
    auto res = callRaw(c.headers, body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 403) << c.what;
    if (c.streamRefused) {
      EXPECT_EQ(client().Get("/bridge/events", c.headers)->status, 403) << c.what << " (events)";
    }
    auto clip = client().Post("/bridge/clipboard", c.headers, R"({"text":"x"})", "application/json");
    EXPECT_EQ(clip->status, 403) << c.what << " (clipboard)";
  }
  EXPECT_EQ(backend.calls, 0);
  EXPECT_EQ(clipboard, "");

  // A page file asked for under another name is refused too.
  EXPECT_EQ(client().Get("/app.js", {{"Host", "evil.example"}})->status, 403);
}

TEST_F(BridgeTest, MalformedCallsAnswer400WithTheReason) {
  const auto headers = pageHeaders(session());
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"{not json", "bad JSON"},
      {"[1,2]", "bad JSON"},
      {R"({"args":[]})", "no method"},
      {R"({"method":"Explode","args":[]})", "unknown method: Explode"},
      {R"({"method":"Greet","args":["x"]})", "expected 2 argument(s)"},
      {R"({"method":"Greet","args":["x","2"]})", "argument 2 must be an integer"},
      {R"({"method":"Greet","args":{"a":1}})", "args must be a list"},
  };
  for (const auto& c : cases) {
    auto res = callRaw(headers, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"error", c.error}})) << c.body;
  }
  for (const auto& spoiled : testing::spoiledJson(R"({"method":"Greet","args":["x",)", "]}")) {
    auto res = callRaw(headers, spoiled.text);
    ASSERT_TRUE(res) << spoiled.name;
    EXPECT_EQ(res->status, 400) << spoiled.name;
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"error", "bad JSON"}})) << spoiled.name;
  }
  EXPECT_EQ(backend.calls, 0);
}

TEST_F(BridgeTest, CallsAnswerTheirResultAndRunConcurrently) {
  const auto headers = pageHeaders(session());
  auto greet = callRaw(headers, R"({"method":"Greet","args":["мир",2]})");
  ASSERT_TRUE(greet);
  EXPECT_EQ(greet->status, 200);
  EXPECT_EQ(json::parse(greet->body), json({{"result", "hello мир;hello мир;"}}));
  EXPECT_EQ(json::parse(callRaw(headers, R"({"method":"Table"})")->body),
            json({{"result", {{"ok", true}, {"list", {1, 2}}}}}));
  EXPECT_EQ(json::parse(callRaw(headers, R"({"method":"Nothing","args":[]})")->body),
            json({{"result", nullptr}}));

  // A call that blocks does not hold up the next one.
  auto blocked =
      std::async(std::launch::async, [&] { return callRaw(headers, R"({"method":"Wait","args":[]})"); });
  while (backend.calls < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(callRaw(headers, R"({"method":"Nothing","args":[]})")->status, 200);
  backend.release.set_value();
  EXPECT_EQ(json::parse(blocked.get()->body), json({{"result", "woke"}}));
  backend.release = {};  // TearDown releases a fresh promise
}

// The bridge stops (the client ends) as soon as the call's follow-up runs, and cuts whatever
// is still open when it does; the call that asked for it has had its answer by then.
TEST_F(BridgeTest, ACallThatEndsTheClientIsAnsweredBeforeTheEnd) {
  const std::string cookie = session();
  RawConnection waiting(bridge->port());  // open until the stop cuts it
  ASSERT_TRUE(waiting.send("POST /bridge/call HTTP/1.1\r\n" + pageHeadLines(cookie) + "Content-Length: 100\r\n\r\n"));
  std::future<void> stopped;
  std::promise<void> followedUp;
  backend.whenEnding([&] {
    stopped = std::async(std::launch::async, [&] { bridge->stop(); });
    EXPECT_TRUE(waiting.readUntilClosed(10s));
    followedUp.set_value();
  });
  auto answer = callRaw(pageHeaders(cookie), R"({"method":"End","args":[]})");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(json::parse(answer->body), json({{"result", "bye"}}));
  followedUp.get_future().wait();
  stopped.get();
}

TEST_F(BridgeTest, AnswersWhatItRefusesWithoutWaitingForTheBody) {
  const std::string cookie = session();
  const std::string page = pageHeadLines(cookie);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n";
  const std::string origin = "Origin: " + bridge->origin() + "\r\n";
  const std::string huge = "Content-Length: 67108864\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no cookie", "POST /bridge/call HTTP/1.1\r\n" + host + origin + huge, 403},
      {"no cookie, chunked", "POST /bridge/call HTTP/1.1\r\n" + host + origin + chunked, 403},
      {"no cookie, asking before sending",
       "POST /bridge/call HTTP/1.1\r\n" + host + origin + huge + "Expect: 100-continue\r\n", 403},
      {"no Origin", "POST /bridge/clipboard HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\n" + huge, 403},
      {"foreign Host", "POST /bridge/call HTTP/1.1\r\nHost: evil.example\r\nCookie: " + cookie + "\r\n" + origin + huge,
       403},
      {"another path", "POST / HTTP/1.1\r\n" + page + huge, 404},
      {"another method", "PUT /bridge/call HTTP/1.1\r\n" + page + huge, 405},
      {"the page's own, too large", "POST /bridge/call HTTP/1.1\r\n" + page + huge, 413},
  };
  for (const auto& c : cases) {
    RawConnection connection(bridge->port());
    ASSERT_TRUE(connection.send(c.head + "\r\n")) << c.what;
    auto answer = connection.readUntilClosed(10s);
    ASSERT_TRUE(answer) << c.what << ": the server waits for the body";
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << "\n" << *answer;
  }
  EXPECT_EQ(backend.calls, 0);
}

TEST_F(BridgeTest, ReadsThePagesBodyOnlyUpToItsLimitHoweverItIsSent) {
  const std::string head =
      "POST /bridge/call HTTP/1.1\r\n" + pageHeadLines(session()) + "Transfer-Encoding: chunked\r\n\r\n";

  auto chunk = [](const std::string& data) {
    char size[17];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return size + ("\r\n" + data) + "\r\n";
  };

  RawConnection inChunks(bridge->port());
  ASSERT_TRUE(inChunks.send(head + chunk(R"({"method":)") + chunk(R"("Greet","args":["x",1]})") + chunk("")));
  auto answer = inChunks.readUntilClosed(10s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with(R"({"result":"hello x;"})")) << *answer;

  RawConnection endless(bridge->port());
  ASSERT_TRUE(endless.send(head));
  const std::string block = chunk(std::string(64 << 10, ' '));
  constexpr std::size_t kEndless = 256 << 20;
  std::size_t sent = 0;
  while (sent < kEndless && endless.send(block)) sent += block.size();
  EXPECT_LT(sent, kEndless) << "the server kept reading";
  auto refused = endless.readUntilClosed(10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->substr(0, 12), "HTTP/1.1 413") << *refused;
  EXPECT_EQ(backend.calls, 1);
}

// Reads an event stream on its own thread, collecting what arrives, until the bridge ends
// the stream or the reader goes away (noticed at the next keep-alive comment at the latest).
class StreamReader {
 public:
  StreamReader(int port, httplib::Headers headers)
      : thread_([this, port, headers = std::move(headers)] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(30);
          auto res = c.Get("/bridge/events", headers, [this](const char* data, std::size_t size) {
            std::lock_guard lock(mu_);
            text_.append(data, size);
            arrived_.notify_all();
            return !leaving_;
          });
          std::lock_guard lock(mu_);
          ended_ = true;
          status_ = res ? res->status : -1;
          arrived_.notify_all();
        }) {}
  ~StreamReader() { leaving_ = true; }

  bool waitFor(const std::string& needle) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, 10s, [&] { return text_.find(needle) != std::string::npos || ended_; }) &&
           text_.find(needle) != std::string::npos;
  }
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, 10s, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string text_;
  bool ended_ = false;
  int status_ = 0;
  std::atomic<bool> leaving_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

TEST_F(BridgeTest, EventStreamDeliversEmittedEventsAndTheLatestToNewStreams) {
  const std::string cookie = session();
  bridge->emit("state", toJsonText({{"phase", "idle"}}));
  StreamReader first(bridge->port(), {{"Cookie", cookie}});
  EXPECT_TRUE(first.waitFor("event: state\ndata: {\"phase\":\"idle\"}\n\n")) << first.text();

  bridge->emit("state", toJsonText({{"phase", "connecting"}}));
  bridge->emit("toast", toJsonText("привет"));
  EXPECT_TRUE(first.waitFor("event: state\ndata: {\"phase\":\"connecting\"}\n\n")) << first.text();
  EXPECT_TRUE(first.waitFor("event: toast\ndata: \"привет\"\n\n")) << first.text();

  // A stream opened later starts from the latest payload of each event, not the history.
  StreamReader second(bridge->port(), {{"Cookie", cookie}});
  EXPECT_TRUE(second.waitFor("event: toast")) << second.text();
  EXPECT_EQ(second.text().find("idle"), std::string::npos);
  EXPECT_NE(second.text().find("connecting"), std::string::npos);

  // Stopping ends the open streams at once.
  bridge->stop();
  EXPECT_TRUE(first.waitForEnd());
  EXPECT_TRUE(second.waitForEnd());
}

TEST_F(BridgeTest, ThePageGoesOnWhileAnotherPeerHoldsConnectionsOpen) {
  const std::string cookie = session();
  bridge->emit("state", toJsonText({{"phase", "idle"}}));
  StreamReader events(bridge->port(), {{"Cookie", cookie}});
  ASSERT_TRUE(events.waitFor("idle")) << events.text();

  // More connections than the bridge has workers: half say nothing, half send a head that
  // never ends, a byte at a time.
  constexpr int kHeld = 80;
  std::vector<RawConnection> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back(bridge->port());
    if (i % 2) {
      ASSERT_TRUE(held.back().send("GET / HTTP/1.1\r\nX-Slow: "));
    }
  }
  std::jthread dribbler([&](std::stop_token stop) {
    for (bool sending = true; sending && !stop.stop_requested(); std::this_thread::sleep_for(250ms)) {
      sending = false;
      for (int i = 1; i < kHeld; i += 2) sending |= held[i].send("a");
    }
  });

  auto answer = callRaw(pageHeaders(cookie), R"({"method":"Greet","args":["мир",1]})");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(json::parse(answer->body), json({{"result", "hello мир;"}}));
  bridge->emit("state", toJsonText({{"phase", "connecting"}}));
  EXPECT_TRUE(events.waitFor("connecting")) << events.text();

  dribbler.request_stop();
  dribbler.join();
  for (auto& connection : held) EXPECT_TRUE(connection.readUntilClosed(10s));
}

TEST_F(BridgeTest, ServesThePageWithTheRuntimeBeforeItsScripts) {
  auto page = client().Get("/", {{"Cookie", session()}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const auto runtimeTag = page->body.find("<script src=\"/__mirtal/runtime.js\"></script>");
  ASSERT_NE(runtimeTag, std::string::npos) << page->body;
  EXPECT_LT(runtimeTag, page->body.find("<script src=\"app.js\">"));

  auto runtime = client().Get("/__mirtal/runtime.js");
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->body.find(R"(["Greet","Table","Nothing","Wait","End"])"), std::string::npos);

  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/app.js", "text/javascript; charset=utf-8"}, Case{"/app.css", "text/css; charset=utf-8"},
        Case{"/img/logo.svg", "image/svg+xml"}}) {
    auto res = client().Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
  }
  EXPECT_EQ(client().Get("/missing.js")->status, 404);
  EXPECT_EQ(client().Get("/../CMakeLists.txt")->status, 404);
}

// The page asks for compressed answers; on one machine compressing only costs time, so every
// answer goes out as it is, byte for byte.
TEST_F(BridgeTest, AnswersGoOutUncompressedWhateverThePageAccepts) {
  const std::string cookie = session();
  httplib::Client c = client();
  c.set_decompress(false);
  httplib::Headers headers = pageHeaders(cookie);
  headers.emplace("Accept-Encoding", "gzip, deflate, br");

  auto css = c.Get("/app.css", headers);
  ASSERT_TRUE(css);
  auto page = c.Get("/", headers);
  ASSERT_TRUE(page);
  auto runtime = c.Get("/__mirtal/runtime.js", headers);
  ASSERT_TRUE(runtime);
  auto call = c.Post("/bridge/call", headers, R"({"method":"Greet","args":["x",40]})", "application/json");
  ASSERT_TRUE(call);
  for (const httplib::Result* res : {&css, &page, &runtime, &call}) {
    EXPECT_EQ((*res)->status, 200) << (*res)->body;
    EXPECT_FALSE((*res)->has_header("Content-Encoding")) << (*res)->get_header_value("Content-Type");
    EXPECT_EQ((*res)->get_header_value("Content-Length"), std::to_string((*res)->body.size()));
  }
  EXPECT_EQ(css->body, "body{}");
  EXPECT_NE(page->body.find("<script src=\"app.js\">"), std::string::npos);
  EXPECT_NE(call->body.find("hello x;hello x;"), std::string::npos);
}

TEST_F(BridgeTest, ClipboardWriteReachesTheShell) {
  auto res =
      client().Post("/bridge/clipboard", pageHeaders(session()), R"({"text":"ссылка"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"result", true}}));
  std::lock_guard lock(clipboardMu);
  EXPECT_EQ(clipboard, "ссылка");
}

}  // namespace
}  // namespace mirtal
