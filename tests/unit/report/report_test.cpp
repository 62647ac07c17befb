#include "report/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "fakes/temp_folder.h"
#include "unit/report/test_commands.h"
#include "unit/report/zip_reader.h"
#include "util/version.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The report on facts and links of the test's own, with two quick commands.
class DiagnosticReportTest : public ::testing::Test {
 protected:
  DiagnosticReportTest() {
    links.facts = [this] { return facts; };
    links.hello = [this]() -> Result<svcResponse> {
      if (!serviceUp) return fail("service_missing");
      svcResponse hello;
      hello.OK = true;
      hello.Version = "0.6.12";
      hello.Code = 24;
      hello.Exe = "/opt/mirtalvpn/mirtalvpn";
      hello.Running = true;
      return hello;
    };
    links.scanConflicts = [] { return std::vector<Conflict>{{.Label = "Zapret", .Kind = "dpi"}}; };
    links.elevated = [] { return false; };
    links.protectedInstall = [] { return true; };
    links.appLog = [this](std::size_t) { return appLog; };
    links.serviceLog = [this](std::size_t) {
      ++serviceLogAsked;
      return serviceLog;
    };
    links.commands = {{"ipconfig.txt", testing::printingThenExit("addresses", 0)},
                      {"route.txt", testing::printingThenExit("routes", 1)}};
  }

  std::vector<testing::ZipMember> build() {
    DiagnosticReport report(hub, nullptr, Context(), links);
    auto archive = report.build();
    EXPECT_TRUE(archive) << archive.error().text();
    return archive ? testing::readZip(*archive) : std::vector<testing::ZipMember>{};
  }

  static const testing::ZipMember* member(const std::vector<testing::ZipMember>& members, const std::string& name) {
    for (const auto& m : members)
      if (m.name == name) return &m;
    return nullptr;
  }

  static json appDocument(const std::vector<testing::ZipMember>& members) {
    return members.empty() ? json() : json::parse(members.front().data);
  }

  testing::TempFolder home;
  StateHub hub{SessionStore(home.path()), "test"};
  ReportFacts facts;
  bool serviceUp = true;
  std::string appLog;
  std::string serviceLog;
  std::atomic<int> serviceLogAsked = 0;
  ReportLinks links;
};

TEST_F(DiagnosticReportTest, TheFirstThreeMembersComeFirstInOrderThenEveryCommand) {
  // A hung command is killed at the limit and the report goes on without it.
  links.commands.emplace("netstat.txt", testing::printingThenHanging("sockets"));
  links.commandLimit = 1s;
  for (int round = 0; round < 2; ++round) {
    auto members = build();
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[0].name, "app.json");
    EXPECT_EQ(members[1].name, "xray-app.log");
    EXPECT_EQ(members[2].name, "xray-service.log");
    std::set<std::string> commands;
    for (std::size_t i = 3; i < members.size(); ++i) commands.insert(members[i].name);
    EXPECT_EQ(commands, (std::set<std::string>{"ipconfig.txt", "route.txt", "netstat.txt"}));
    EXPECT_EQ(member(members, "ipconfig.txt")->data, "addresses\n");
    EXPECT_EQ(member(members, "route.txt")->data, "routes\n\n[exit status 1]\n");
    // What it printed before is there too, unless a slow machine had not yet started it.
    EXPECT_TRUE(member(members, "netstat.txt")->data.ends_with("\n[killed after 1000 ms: deadline_exceeded]\n"))
        << member(members, "netstat.txt")->data;
  }
}

TEST_F(DiagnosticReportTest, AClientThatNeverConnectedAndNoService) {
  serviceUp = false;
  serviceLog = "never asked for\n";
  facts.state.Servers = std::vector<json>{{{"id", "de-1"}, {"name", "Германия"}}, {{"id", "nl-1"}, {"name", 7}}};
  facts.state.ServersEr = "network";
  auto members = build();
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(member(members, "xray-service.log")->data, "");
  EXPECT_EQ(serviceLogAsked, 0);

  const std::string& text = members[0].data;
  EXPECT_TRUE(text.starts_with("{\n  \"conflicts\": [\n    {\n      \"label\": \"Zapret\",")) << text;
  const json doc = appDocument(members);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"conflicts",         "connect_timings_ms", "created_at",   "elevated",
                                            "error",             "exit",               "exit_check",   "last_connection",
                                            "last_unload",       "mode",               "node_probes",  "phase",
                                            "probe_error",       "protected_install",  "selected_profile",
                                            "server_id",         "servers",            "servers_error", "service",
                                            "service_up",        "unload_failed",      "version",      "version_code",
                                            "via",               "xray_routes"}));
  EXPECT_EQ(doc["selected_profile"], "");
  EXPECT_EQ(doc["server_id"], "");
  EXPECT_TRUE(doc["last_connection"].is_null());
  EXPECT_TRUE(doc["exit"].is_null());
  EXPECT_TRUE(doc["unload_failed"].is_null());
  EXPECT_TRUE(doc["last_unload"].is_null());
  EXPECT_TRUE(doc["connect_timings_ms"].is_null());
  EXPECT_TRUE(doc["node_probes"].is_null());
  EXPECT_EQ(doc["service_up"], false);
  EXPECT_EQ(doc["service"], json({{"ok", false}}));
  EXPECT_EQ(doc["servers"], json({"Германия", ""}));
  EXPECT_EQ(doc["servers_error"], "network");
  EXPECT_EQ(doc["phase"], "idle");
  EXPECT_EQ(doc["mode"], "tun");
  EXPECT_EQ(doc["version"], versionName());
  EXPECT_EQ(doc["version_code"], versionCode());
  EXPECT_EQ(doc["elevated"], false);
  EXPECT_EQ(doc["protected_install"], true);
  EXPECT_EQ(doc["conflicts"], json::parse(R"([{"label":"Zapret","kind":"dpi"}])"));
  EXPECT_EQ(doc["xray_routes"], json::parse(R"({"app":{},"service":{}})"));
  EXPECT_TRUE(doc["created_at"].get<std::string>().size() >= 20) << doc["created_at"];
}

TEST_F(DiagnosticReportTest, AConnectedClientWithBothCoreLogs) {
  facts.state.Servers = std::vector<json>{{{"id", "de-1"}, {"name", "Германия"}}, {{"id", "nl-1"}, {"name", "Нидерланды"}}};
  facts.state.ServerID = "nl-1";
  facts.state.Phase = "connected";
  facts.state.Via = "proxy";
  facts.state.Exit = {{"ip", "203.0.113.7"}};
  facts.state.ExitCheck = "confirmed";
  facts.lastConnection = reportConnection{.Profile = "Нидерланды", .Exit = "nl-ams-1", .Mode = "proxy", .At = "2025-03-01T10:00:00Z"};
  facts.unloadFailed = {"Zapret"};
  facts.lastUnload = reportUnload{.At = "2025-03-01T09:00:00Z", .Requested = {"Zapret"}, .Remaining = {"Zapret"}};
  facts.probeError = "timeout";
  facts.connectTimings = {{"fetch_config", 120}, {"start_core", 40}};
  facts.nodeProbes = {nlohmann::ordered_json{{"tag", "proxy"}, {"host", "node.example"}}};
  appLog = "started\n2025/03/01 from 127.0.0.1:5 accepted tcp:mail.example.org:443 [http-in -> proxy]\n";
  serviceLog = "service started\n2025/03/01 from 1.2.3.4:5 accepted tcp:bank.example:443 [tun-in -> direct]\n";

  auto members = build();
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[1].data, "started\n");
  EXPECT_EQ(members[2].data, "service started\n");
  const json doc = appDocument(members);
  EXPECT_EQ(doc["selected_profile"], "Нидерланды");
  EXPECT_EQ(doc["last_connection"],
            json::parse(R"({"profile":"Нидерланды","exit":"nl-ams-1","mode":"proxy","at":"2025-03-01T10:00:00Z"})"));
  EXPECT_EQ(doc["exit"], json({{"ip", "203.0.113.7"}}));
  EXPECT_EQ(doc["service_up"], true);
  EXPECT_EQ(doc["service"],
            json::parse(R"({"ok":true,"version":"0.6.12","code":24,"exe":"/opt/mirtalvpn/mirtalvpn","running":true})"));
  EXPECT_EQ(doc["unload_failed"], json({"Zapret"}));
  EXPECT_EQ(doc["last_unload"]["remaining"], json({"Zapret"}));
  EXPECT_EQ(doc["probe_error"], "timeout");
  EXPECT_EQ(doc["connect_timings_ms"], json::parse(R"({"fetch_config":120,"start_core":40})"));
  EXPECT_EQ(doc["node_probes"], json::parse(R"([{"tag":"proxy","host":"node.example"}])"));
  EXPECT_EQ(doc["xray_routes"], json::parse(R"({"app":{"proxy":1},"service":{"direct":1}})"));
  // The records inside keep their own order.
  EXPECT_NE(members[0].data.find("\"profile\": \"Нидерланды\",\n    \"exit\""), std::string::npos) << members[0].data;
}

}  // namespace
}  // namespace mirtal
