#include "connection/servers.h"

#include <gtest/gtest.h>

#include "fakes/app_fixture.h"

namespace mirtal {
namespace {

using nlohmann::json;
using devservice::Scripted;

TEST(ServerEntries, ObjectsOnlyInOrder) {
  EXPECT_TRUE(serverEntries(json::object()).empty());
  EXPECT_TRUE(serverEntries(json{{"servers", "nl"}}).empty());
  auto entries = serverEntries(json{{"servers", {json{{"id", "a"}}, 5, json{{"id", "b"}}, nullptr}}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["id"], "b");
}

// The server list on its own, on a state hub signed in with the demo account.
class ServersTest : public testing::AppFixture {
 protected:
  ServerList& signedIn(std::string chosen = "") {
    makeHub(stored{.Token = demoToken(), .ServerID = chosen});
    servers = std::make_unique<ServerList>(*hub, makeApi(), ServerLoadTimings{3, std::chrono::milliseconds(30)}, life);
    EXPECT_TRUE(servers->load());
    service->clearRequests();
    return *servers;
  }
  static Scripted serversAnswer(const char* defaultId) {
    return Scripted{200, json{{"servers", {{{"id", "a"}, {"name", "A"}}, {{"id", "b"}}}}, {"server", defaultId}}.dump()};
  }
  std::unique_ptr<ServerList> servers;
};

TEST_F(ServersTest, DefaultSelectionOnlyWhileNothingIsChosen) {
  ServerList& list = signedIn();
  list.select("");
  service->script(std::nullopt, "GET", "/app/v1/xray", serversAnswer("b"));
  ASSERT_TRUE(list.load());
  EXPECT_EQ(hub->snapshot().ServerID, "b");
  EXPECT_EQ(SessionStore(dataDir()).load().ServerID, "");

  list.select("a");
  service->script(std::nullopt, "GET", "/app/v1/xray", serversAnswer("b"));
  ASSERT_TRUE(list.load());
  EXPECT_EQ(hub->snapshot().ServerID, "a");
  std::string lastTarget;
  for (const auto& r : service->requests())
    if (r.path == "/app/v1/xray") lastTarget = r.target;
  EXPECT_EQ(lastTarget, "/app/v1/xray?server=a");
}

TEST_F(ServersTest, RetriesUntilAFinalCodeOrTheThirdAttempt) {
  struct Case {
    std::vector<Scripted> answers;
    std::size_t requests;
    std::string serversError;
    bool ok;
  };
  const Case cases[] = {
      {{Scripted{503, R"({"error":"network"})"}}, 2, "", true},
      {{Scripted{403, R"({"error":"device_limit"})"}}, 1, "device_limit", false},
      {{Scripted{401, R"({"error":"no_session"})"}}, 1, "no_session", false},
      {{Scripted{502, "<html/>", "text/html", {}, 3}}, 3, "http_502", false},
  };
  ServerList& servers = signedIn("nl-ams");
  auto list = hub->snapshot().Servers;
  ASSERT_FALSE(list.empty());
  for (const auto& c : cases) {
    service->clearRequests();
    for (const auto& answer : c.answers) service->script(std::nullopt, "GET", "/app/v1/xray", answer);
    EXPECT_EQ(static_cast<bool>(servers.load()), c.ok) << c.serversError;
    EXPECT_EQ(requestsTo("/app/v1/xray"), c.requests) << c.serversError;
    EXPECT_EQ(hub->snapshot().ServersEr, c.serversError);
    EXPECT_EQ(hub->snapshot().Servers, list) << "a failed load keeps the list";
    service->clearScripts();
  }
}

TEST_F(ServersTest, SelectionIsSavedAndEmitted) {
  ServerList& list = signedIn();
  list.select("de-2");
  EXPECT_EQ(hub->snapshot().ServerID, "de-2");
  EXPECT_EQ(SessionStore(dataDir()).load().ServerID, "de-2");
  EXPECT_FALSE(shell.waitForState([](const json& s) { return s["server_id"] == "de-2"; }).is_null());
}

// A list that arrives after the sign-out it was asked before is nobody's list.
TEST_F(ServersTest, AListForATokenNoLongerCurrentIsDropped) {
  ServerList& list = signedIn();
  hub->update([](State& state, stored&) { state.Servers = {}; });
  Scripted slow = serversAnswer("b");
  slow.delay = std::chrono::milliseconds(300);
  service->script(std::nullopt, "GET", "/app/v1/xray", slow);
  std::jthread late([&] { (void)list.load(); });
  ASSERT_TRUE(waitForRequestTo("/app/v1/xray"));
  hub->update([](State&, stored& record) { record.Token.clear(); });
  late.join();
  EXPECT_TRUE(hub->snapshot().Servers.empty());
}

}  // namespace
}  // namespace mirtal
