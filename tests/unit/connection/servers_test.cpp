#include "connection/servers.h"

#include <gtest/gtest.h>

#include "../api/fake_service_fixture.h"

namespace mirtal {
namespace {

using devservice::answer;
using devservice::repeated;

TEST(Servers, EntriesAreTheObjectsInOrder) {
  Table answer = {{"servers", {{{"id", "a"}}, 5, {{"id", "b"}}}}, {"server", "b"}};
  auto entries = serverEntries(answer);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], "a");
  EXPECT_EQ(entries[1]["id"], "b");
  EXPECT_TRUE(serverEntries({{"servers", "none"}}).empty());
  EXPECT_TRUE(serverEntries(Table::object()).empty());
  EXPECT_EQ(defaultServerId(answer), "b");
  EXPECT_EQ(defaultServerId({{"server", 5}}), std::nullopt);
}

class FetchServersTest : public FakeServiceTest {
 protected:
  std::vector<std::chrono::milliseconds> pauses;
  std::function<bool(std::chrono::milliseconds)> recordPause = [this](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return true;
  };
};

TEST_F(FetchServersTest, RetriesUntilAnAnswerWithPausesBetween) {
  service->script(std::nullopt, "GET", "/app/v1/xray", answer(200, R"({"servers":[{"id":"x"}]})"));
  service->refuse(0);
  service->refuse(1);
  // Both origins refuse: three attempts, two pauses, the last error kept.
  Reply failed = fetchServers(*api, "tok", "", recordPause);
  EXPECT_EQ(failed.error, Error::api("network", 0));
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(3), std::chrono::seconds(3)}));

  ASSERT_TRUE(service->reopen(0));
  pauses.clear();
  Reply ok = fetchServers(*api, "tok", "x", recordPause);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FetchServersTest, FinalCodesStopAtOnce) {
  service->script(std::nullopt, "GET", "/app/v1/xray",
                  repeated(answer(403, R"({"error":"device_limit"})"), 0));
  Reply reply = fetchServers(*api, "tok", "", recordPause);
  EXPECT_EQ(reply.error, Error::api("device_limit", 403));
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_TRUE(pauses.empty());

  service->clearScripts();
  service->script(std::nullopt, "GET", "/app/v1/xray", repeated(answer(502, "bad gateway", "text/plain"), 0));
  EXPECT_EQ(fetchServers(*api, "tok", "", recordPause).error, Error::api("http_502", 502));
  EXPECT_EQ(service->requests().size(), 4u);
}

TEST_F(FetchServersTest, AGivenUpWaitEndsTheAttempts) {
  service->refuse(0);
  service->refuse(1);
  int waits = 0;
  fetchServers(*api, "tok", "", [&](std::chrono::milliseconds) { return ++waits < 1; });
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace mirtal
