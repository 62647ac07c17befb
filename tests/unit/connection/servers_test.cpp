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

class ServersTest : public testing::AppFixture {
 protected:
  App& signedIn(std::string chosen = "") {
    App& a = startApp(stored{.Token = demoToken(), .ServerID = chosen});
    shell.waitForState([](const json& s) { return s["servers"].is_array(); });
    service->clearRequests();
    return a;
  }
  static Scripted serversAnswer(const char* defaultId) {
    return Scripted{200, json{{"servers", {{{"id", "a"}, {"name", "A"}}, {{"id", "b"}}}}, {"server", defaultId}}.dump()};
  }
};

TEST_F(ServersTest, DefaultSelectionOnlyWhileNothingIsChosen) {
  App& a = signedIn();
  a.SelectServer("");
  service->script(std::nullopt, "GET", "/app/v1/xray", serversAnswer("b"));
  ASSERT_TRUE(a.loadServers());
  EXPECT_EQ(a.GetState().ServerID, "b");
  EXPECT_EQ(SessionStore(dataDir()).load().ServerID, "");

  a.SelectServer("a");
  service->script(std::nullopt, "GET", "/app/v1/xray", serversAnswer("b"));
  ASSERT_TRUE(a.loadServers());
  EXPECT_EQ(a.GetState().ServerID, "a");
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
  App& a = signedIn("nl-ams");
  auto list = a.GetState().Servers;
  ASSERT_FALSE(list.empty());
  for (const auto& c : cases) {
    service->clearRequests();
    for (const auto& answer : c.answers) service->script(std::nullopt, "GET", "/app/v1/xray", answer);
    EXPECT_EQ(static_cast<bool>(a.loadServers()), c.ok) << c.serversError;
    EXPECT_EQ(requestsTo("/app/v1/xray"), c.requests) << c.serversError;
    EXPECT_EQ(a.GetState().ServersEr, c.serversError);
    EXPECT_EQ(a.GetState().Servers, list) << "a failed load keeps the list";
    service->clearScripts();
  }
}

TEST_F(ServersTest, SelectionIsSavedAndEmitted) {
  App& a = signedIn();
  a.SelectServer("de-2");
  EXPECT_EQ(a.GetState().ServerID, "de-2");
  EXPECT_EQ(SessionStore(dataDir()).load().ServerID, "de-2");
  EXPECT_FALSE(shell.waitForState([](const json& s) { return s["server_id"] == "de-2"; }).is_null());
}

}  // namespace
}  // namespace mirtal
