#include <gtest/gtest.h>

#include "fakes/app_fixture.h"
#include "fakes/scripted_http.h"
#include "fakes/temp_folder.h"
#include "report/report.h"
#include "unit/report/test_commands.h"
#include "unit/report/zip_reader.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

class SendReportTest : public testing::AppFixture {};

// The whole way through App: a signed-in client with no service to ask sends its report to
// the fake service, which keeps the archive as it arrived.
TEST_F(SendReportTest, TheServiceReceivesTheArchiveWithTheNoteAndNeverTheToken) {
  AppDeps deps = appDeps();
  deps.reportCommands = {{"ipconfig.txt", testing::printingThenExit("addresses", 0)}};
  deps.scanConflicts = [] { return std::vector<Conflict>{}; };
  startApp(std::move(deps));
  ASSERT_EQ(app->LoginPassword("demo@example.com", "demo-pass-2026"), "");
  const std::string session = SessionStore(dataDir()).load().Token;
  ASSERT_FALSE(session.empty());

  EXPECT_EQ(app->SendReport("Не работает 1"), "");
  auto reports = service->backend().reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].note, "Не работает 1");
  EXPECT_EQ(reports[0].token, session);

  auto members = testing::readZip(reports[0].archive);
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "app.json");
  EXPECT_EQ(members[2].name, "xray-service.log");
  EXPECT_EQ(members[2].data, "");
  EXPECT_EQ(members[3].name, "ipconfig.txt");
  const auto doc = nlohmann::json::parse(members[0].data);
  EXPECT_EQ(doc["service_up"], false);
  EXPECT_EQ(doc["service"], nlohmann::json({{"ok", false}}));
  EXPECT_EQ(doc["phase"], "idle");
  EXPECT_FALSE(doc["servers"].empty()) << "the servers loaded at sign-in";
  for (const auto& member : members) EXPECT_EQ(member.data.find(session), std::string::npos) << member.name;
  EXPECT_EQ(reports[0].archive.find(session), std::string::npos);
}

TEST_F(SendReportTest, RefusalsAndUnreachableServicesGiveTheirCodes) {
  AppDeps deps = appDeps();
  deps.reportCommands = {};
  deps.scanConflicts = [] { return std::vector<Conflict>{}; };
  startApp(std::move(deps));
  service->script(std::nullopt, "POST", "/app/v1/report", devservice::answer(413, R"({"error":"report_too_large"})"));
  EXPECT_EQ(app->SendReport(""), "report_too_large");
  service->refuse(0);
  service->refuse(1);
  EXPECT_EQ(app->SendReport(""), "network");
}

// The note travels percent-escaped as a path segment: spaces as %20, every other byte outside
// the unreserved set as %XX in upper-case hex.
TEST(SendReport, TheNoteIsEscapedWithUpperCaseHex) {
  testing::ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"}});
  APISettings settings = builtInAPISettings();
  settings.origins = {server.origin()};
  auto api = std::make_shared<const API>(settings, DeviceIdentity{"0123456789abcdef0123456789abcdef", "test"});
  testing::TempFolder home;
  StateHub hub(SessionStore(home.path()), "test");
  ReportLinks links{.facts = [] { return ReportFacts{}; },
                    .hello = []() -> Result<svcResponse> { return fail("service_missing"); },
                    .scanConflicts = [] { return std::vector<Conflict>{}; },
                    .elevated = [] { return false; },
                    .protectedInstall = [] { return false; },
                    .appLog = [](std::size_t) { return std::string(); },
                    .serviceLog = [](std::size_t) { return std::string(); },
                    .commands = {}};
  DiagnosticReport report(hub, api, Context(), links);
  ASSERT_EQ(report.send("Нет сети, ок?"), "");
  auto heads = server.requests();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nX-Report-Note: %D0%9D%D0%B5%D1%82%20%D1%81%D0%B5%D1%82%D0%B8%2C%20%D0%BE%D0%BA%3F\r\n"),
            std::string::npos)
      << heads[0];
}

}  // namespace
}  // namespace mirtal
