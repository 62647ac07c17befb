#include "app/guarded_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/raw_connection.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

constexpr std::size_t kBigAnswer = 32 << 20;  // more than the sockets of both ends hold

// A guarded server with tight limits and a single worker: a request answered at all shows
// that whoever held the worker before was let go.
class GuardedServerTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    server = std::make_unique<GuardedServer>(std::move(limits), 1);
    server->Get("/hello",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kBigAnswer, 'x'), "text/plain");
    });
    server->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled;
      res.set_content(req.body, "text/plain");
    });
    server->Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu);
        ticked.wait(lock, [&] { return ticks > 0 || ended; });
        if (ended) return false;
        --ticks;
        return sink.write("tick\n", 5);
      });
    });
    port = server->bindToAnyPort("127.0.0.1");
    ASSERT_GT(port, 0);
    listener = std::jthread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    ticked.notify_all();
    if (server) server->stopServing();
    if (listener.joinable()) listener.join();
  }

  void tick() {
    {
      std::lock_guard lock(mu);
      ++ticks;
    }
    ticked.notify_all();
  }

  // The text of one GET over a connection of its own, once the server has closed it.
  std::optional<std::string> get(const std::string& path) {
    RawConnection c(port);
    if (!c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
    return c.readUntilClosed(10s);
  }

  static ConnectionLimits tight() {
    return {.requestTime = 300ms,
            .headBytes = 4 << 10,
            .requestBytes = 16 << 10,
            .answerTime = 300ms,
            .writeStall = 300ms,
            .streamPaths = {"/stream"}};
  }

  std::unique_ptr<GuardedServer> server;
  std::jthread listener;
  int port = 0;
  std::atomic<int> handled = 0;
  std::mutex mu;
  std::condition_variable ticked;
  int ticks = 0;
  bool ended = false;
};

TEST_F(GuardedServerTest, AnswersOneRequestPerConnection) {
  start(tight());
  auto answer = get("/hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
  EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
  EXPECT_TRUE(answer->ends_with("\r\n\r\nhi")) << *answer;

  // A second request on the same connection is never read.
  RawConnection c(port);
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto both = c.readUntilClosed(10s);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->find("HTTP/1.1", 1), std::string::npos) << *both;
}

TEST_F(GuardedServerTest, LetsGoOfAPeerWhoseRequestDoesNotArriveInTime) {
  start(tight());
  struct Case {
    const char* what;
    std::string start;  // sent at once; then a byte every 20 ms when dribbling
    bool dribbles;
  };
  const Case cases[] = {
      {"silent", "", false},
      {"head cut short", "GET /hello HTTP/1.1\r\nHost: x\r\n", false},
      {"head a byte at a time", "GET /hello HTTP/1.1\r\nX-Slow: ", true},
      {"body short of its length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
       false},
      {"body a byte at a time", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    RawConnection slow(port);
    ASSERT_TRUE(slow.send(c.start)) << c.what;
    std::jthread dribbler([&](std::stop_token stop) {
      while (c.dribbles && !stop.stop_requested() && slow.send("a")) std::this_thread::sleep_for(20ms);
    });
    // A request behind the slow one is answered: the only worker was never the slow one's,
    // or it was let go.
    auto answer = get("/hello");
    ASSERT_TRUE(answer) << c.what;
    EXPECT_TRUE(answer->ends_with("hi")) << c.what;
    EXPECT_TRUE(slow.readUntilClosed(10s)) << c.what << ": the slow connection stays open";
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(GuardedServerTest, StopsReadingARequestAtItsSizeLimit) {
  start(tight());
  const std::string block(64 << 10, 'a');
  struct Case {
    const char* what;
    std::string start;
    std::string piece;  // sent over and over
  };
  const Case cases[] = {
      {"a header line without end", "GET /hello HTTP/1.1\r\nX-Long: ", block},
      {"a body without end", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + block + "\r\n"},
  };
  constexpr std::size_t kEndless = 256 << 20;
  for (const auto& c : cases) {
    RawConnection greedy(port);
    ASSERT_TRUE(greedy.send(c.start)) << c.what;
    std::size_t sent = 0;
    while (sent < kEndless && greedy.send(c.piece)) sent += c.piece.size();
    EXPECT_LT(sent, kEndless) << c.what << ": the server kept reading";
    EXPECT_TRUE(greedy.readUntilClosed(10s)) << c.what;
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(GuardedServerTest, LetsGoOfAReaderThatDoesNotTakeItsAnswer) {
  start(tight());
  RawConnection stalled(port);
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = get("/hello");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("hi"));
}

TEST_F(GuardedServerTest, AStreamOutlivesTheAnswerTime) {
  start(tight());
  RawConnection reader(port);
  ASSERT_TRUE(reader.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  int received = 0;
  // Each tick is read before the next is sent, so the stream never waits for its reader.
  while (std::chrono::steady_clock::now() - started < 3 * tight().answerTime) {
    tick();
    ASSERT_TRUE(reader.receive("tick\n", 10s)) << "the stream ended after " << received << " ticks";
    ++received;
  }
  EXPECT_GT(received, 1);
}

TEST_F(GuardedServerTest, ClosesTheLongestWaitingWhenTooManyWait) {
  ConnectionLimits few = tight();
  few.requestTime = 60s;
  few.waitingConnections = 4;
  start(few);
  std::vector<RawConnection> silent;
  for (int i = 0; i < 5; ++i) silent.emplace_back(port);
  EXPECT_TRUE(silent.front().readUntilClosed(10s));
  // The newest is served as soon as its head is in, the longest waiting making room.
  auto answer = get("/hello");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ends_with("hi"));
  EXPECT_TRUE(silent[1].readUntilClosed(10s));
}

TEST_F(GuardedServerTest, StoppingCutsConnectionsWithoutWaitingForThem) {
  ConnectionLimits patient = tight();
  patient.requestTime = 60s;
  start(patient);
  RawConnection silent(port);    // waits for its head
  RawConnection bodiless(port);  // holds the worker, which waits for the body
  ASSERT_TRUE(bodiless.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  server->stopServing();
  listener.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, patient.requestTime / 2);
  EXPECT_TRUE(silent.readUntilClosed(10s));
  EXPECT_TRUE(bodiless.readUntilClosed(10s));
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace mirtal
