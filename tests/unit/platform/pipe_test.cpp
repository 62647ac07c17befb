#include "platform/pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/test_pipe.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// A listener with one accepted connection and the client's end of it.
struct ConnectedPair {
  explicit ConnectedPair(std::string_view stem) : name(testing::testPipeName(stem)) {
    listener = PipeListener::create(name).value();
    auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
    client = pipeConnect(name, 5s).value();
    server = accepted.get().value();
  }

  std::string name;
  PipeListener listener;
  PipeConnection client;
  PipeConnection server;
};

std::string readToEnd(PipeConnection& connection) {
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = connection.readSome(buffer, sizeof buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

TEST(PipePeer, NamesTheAccountOnTheOtherEnd) {
  ConnectedPair pair("peer");
  EXPECT_FALSE(processAccount().empty());
  EXPECT_EQ(pair.server.peer().value(), processAccount());
  EXPECT_EQ(pair.client.peer().value(), processAccount());
  EXPECT_EQ(PipeConnection().peer().error().text(), "closed");
}

TEST(PipeTransfer, CarriesLargeWritesAndEndsWhenTheWriterCloses) {
  ConnectedPair pair("transfer");
  // Larger than any pipe buffer: the write completes only as the other side reads.
  std::string request(4 * 1024 * 1024, 'r');
  auto written = std::async(std::launch::async, [&] {
    auto status = pair.client.writeAll(request);
    pair.client.close();
    return status;
  });
  EXPECT_EQ(readToEnd(pair.server), request);
  EXPECT_TRUE(written.get());


}

TEST(PipeTransfer, ReadsEndAtTheDeadlineOrWhenInterrupted) {
  ConnectedPair pair("deadline");
  char byte;
  pair.server.setDeadline(PipeConnection::Clock::now() + 100ms);
  EXPECT_EQ(pair.server.readSome(&byte, 1).error().text(), "timeout");

  // A read with no deadline, ended from another thread; and every read after it.
  pair.client.setDeadline(PipeConnection::Clock::time_point::max());
  auto blocked = std::async(std::launch::async, [&] { return pair.client.readSome(&byte, 1); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  pair.client.interrupt();
  auto ended = blocked.get();
  EXPECT_TRUE(!ended || *ended == 0);
  auto later = pair.client.readSome(&byte, 1);
  EXPECT_TRUE(!later || *later == 0);
}

TEST(PipeListener, CloseEndsAWaitingAcceptAndEveryLaterOne) {
  auto listener = PipeListener::create(testing::testPipeName("close")).value();
  auto accepted = std::async(std::launch::async, [&] { return listener.accept(); });
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  listener.close();
  EXPECT_EQ(accepted.get().error().text(), "closed");
  EXPECT_EQ(listener.accept().error().text(), "closed");
}

TEST(PipeConnect, FailsAtOnceWithoutAnEndpoint) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pipeConnect(testing::testPipeName("nobody"), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace mirtal
