#include "app/app.h"

#include <gtest/gtest.h>

#include "fakes/fake_notification_area.h"
#include "fakes/fake_shell.h"
#include "fakes/fake_values.h"
#include "fakes/line_service.h"
#include "fakes/temp_home.h"
#include "fakes/test_pipe.h"
#include "platform/file_io.h"
#include "util/version.h"

namespace mirtal {
namespace {

using nlohmann::json;

class AppTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::FakeShell shell;
  std::vector<std::pair<std::string, std::string>> toasts;
  std::mutex toastMu;

  std::unique_ptr<App> makeApp(std::shared_ptr<NotificationArea> tray = nullptr) {
    AppDeps deps{SessionStore(dataDir()), [this](const std::string& t, const std::string& b) {
                   std::lock_guard lock(toastMu);
                   toasts.emplace_back(t, b);
                 }};
    deps.tray = std::move(tray);
    return std::make_unique<App>(std::move(deps));
  }
};

TEST_F(AppTest, StartupLoadsTheRecordAndBootMarksReady) {
  SessionStore(dataDir()).save(stored{.ServerID = "nl-1", .LastConnection = reportConnection{"nl-1", "", "tun", "t"}});
  auto app = makeApp();
  EXPECT_FALSE(app->GetState().Ready);
  app->startup(shell);
  json ready = shell.waitForState([](const json& s) { return s["ready"] == true; });
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["server_id"], "nl-1");
  EXPECT_EQ(ready["has_connected"], true);
  EXPECT_EQ(ready["phase"], "idle");
  EXPECT_EQ(ready["mode"], "tun");
  EXPECT_EQ(ready["version"], versionName());
  app->shutdown();
}

TEST_F(AppTest, ClosingHidesAndToastsOnlyTheFirstTimeAndQuittingCloses) {
  auto app = makeApp(std::make_shared<testing::FakeNotificationArea>());
  app->startup(shell);
  EXPECT_TRUE(app->beforeClose());
  EXPECT_TRUE(app->beforeClose());
  app->quitApp();
  EXPECT_FALSE(app->beforeClose());
  app->shutdown();  // joins the toast task
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide", "hide", "quit"}));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "Миртал VPN работает в фоне");
  EXPECT_EQ(toasts[0].second, "Значок у часов: открыть окно, отключить VPN или выйти.");
}

TEST_F(AppTest, WindowOperationsWaitForStartup) {
  auto app = makeApp();
  app->secondInstance({"--connect"}, "/");
  app->showWindow();
  app->emit();
  EXPECT_TRUE(shell.calls().empty());
  app->startup(shell);
  app->secondInstance({"--connect"}, "/");
  app->showWindow();
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"unminimise", "show", "show", "unminimise"}));
  EXPECT_EQ(app->GetState().Phase, "idle");  // a second launch's --connect has no effect
  app->shutdown();
}

TEST_F(AppTest, SetErrorRecordsTheCodeAndEmits) {
  auto app = makeApp();
  app->startup(shell);
  EXPECT_EQ(app->setError(Error(" device_limit ")), "device_limit");
  EXPECT_EQ(app->setError(Error::api("no_session: x", 401)), "no_session: x");
  json s = shell.waitForState([](const json& s) { return s["error"] == "no_session: x"; });
  EXPECT_FALSE(s.is_null());
  app->shutdown();
}

TEST_F(AppTest, BoundMethodsCheckTheirArguments) {
  auto app = makeApp();
  auto methods = app->boundMethods();
  auto getState = std::find_if(methods.begin(), methods.end(), [](auto& m) { return m.name == "GetState"; });
  ASSERT_NE(getState, methods.end());
  auto ok = getState->call(json::array());
  ASSERT_TRUE(ok);
  EXPECT_EQ(readJson(ok->text).value_or(json())["phase"], "idle");
  EXPECT_FALSE(getState->call(json::array({1})));
  EXPECT_FALSE(getState->call(json::object()));
}

json decoded(const State& state) { return readJson(encodeState(state).text).value_or(json()); }

TEST(StateJson, EmptyMembersAreNullOrLeftOut) {
  json empty = decoded(State{});
  for (const char* key : {"servers", "notices", "conflicts", "session", "update", "exit"})
    EXPECT_TRUE(empty[key].is_null()) << key;
  for (const char* key : {"connected_server_id", "blocking_apps", "antivirus_hints", "unloading_conflicts"})
    EXPECT_FALSE(empty.contains(key)) << key;
  EXPECT_EQ(empty.size(), 22u);

  State full;
  full.ConnectedServerID = "nl-1";
  full.BlockingApps = {"Zapret"};
  full.AntivirusHints = {"Kaspersky"};
  full.Unloading = true;
  full.Servers = std::vector<json>{{{"id", "nl-1"}}, {{"id", "de-1"}}};
  full.Notices = std::vector<json>{{{"id", 7}, {"title", "Новость"}}};
  full.Session = json{{"subscription", {{"active", true}}}};
  json j = decoded(full);
  EXPECT_EQ(j.size(), 26u);
  EXPECT_EQ(j["connected_server_id"], "nl-1");
  EXPECT_EQ(j["blocking_apps"], json::array({"Zapret"}));
  EXPECT_EQ(j["antivirus_hints"], json::array({"Kaspersky"}));
  EXPECT_EQ(j["unloading_conflicts"], true);
  EXPECT_EQ(j["servers"], json::array({{{"id", "nl-1"}}, {{"id", "de-1"}}}));
  EXPECT_EQ(j["notices"][0]["title"], "Новость");
  EXPECT_EQ(j["session"]["subscription"]["active"], true);
}


TEST_F(AppTest, StartupRestoresAProxyLeftByACrash) {
  auto values = std::make_shared<testing::FakeValueStore>();
  auto& settings = values->key(Hive::currentUser, kInternetSettingsKey);
  settings = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("corp:3128")}};
  ASSERT_TRUE(SystemProxy(*values, proxyBackupPath()).setSystemProxy("127.0.0.1:18080"));
  // The client ends without restoring; the next one starts.
  App app(AppDeps{SessionStore(dataDir()), [](const std::string&, const std::string&) {}, nullptr, {}, values});
  app.startup(shell);
  EXPECT_EQ(values->key(Hive::currentUser, kInternetSettingsKey)["ProxyServer"], testing::FakeValueStore::Value(std::string("corp:3128")));
  EXPECT_FALSE(std::filesystem::exists(proxyBackupPath()));
  app.shutdown();
}

// Files a killed run was replacing when it died are swept before anything reads the folders.
TEST_F(AppTest, StartupSweepsTheTemporaryFilesOfInterruptedWrites) {
  std::shared_ptr<ValueStore> values = systemValueStore();
  ASSERT_TRUE(values->openKey(Hive::currentUser, kInternetSettingsKey, ValueAccess::readWrite));
  const std::string mark(kWriteInProgressMark);
  const std::filesystem::path settingsFolder = home.root() / "config" / "mirtalvpn-registry" / "Software" /
                                               "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings";
  std::vector<std::filesystem::path> leftovers = {dataDir() / ("session.json" + mark + "a1B2c3"),
                                                  dataDir() / ("proxy-backup.json" + mark + "d4E5f6")};
  // Where the values store keeps files (Linux; Windows has the registry), its writes too.
  if (std::filesystem::is_directory(settingsFolder))
    leftovers.push_back(settingsFolder / (".values.json" + mark + "g7H8i9"));
  for (const auto& file : leftovers) ASSERT_TRUE(writeFileAtomic(file, "{\"tok"));

  App app(AppDeps{SessionStore(dataDir()), [](const std::string&, const std::string&) {}, nullptr, {}, values});
  app.startup(shell);
  for (const auto& file : leftovers) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  app.shutdown();
}

TEST_F(AppTest, StartupStopsACoreLeftWithTheServiceOnceTheServiceIsReady) {
  const std::string pipe = testing::testPipeName("control");
  std::mutex requestsMu;
  std::vector<std::string> requests;
  testing::LineService service(pipe, [&](const std::string& request) {
    std::lock_guard lock(requestsMu);
    requests.push_back(json::parse(request).value("cmd", ""));
    return std::string(R"({"ok":true})");
  });

  for (bool ready : {false, true}) {
    std::vector<bool> prompts;
    App app(AppDeps{SessionStore(dataDir()), [](const std::string&, const std::string&) {}, nullptr, {}, nullptr,
                    ServiceLink{[&](bool allowPrompt, const Context&) {
                                  prompts.push_back(allowPrompt);
                                  return ready;
                                },
                                {.pipe = pipe, .connectLimit = std::chrono::seconds(1)}}});
    app.startup(shell);
    app.shutdown();  // waits for the start-up tasks
    EXPECT_EQ(prompts, std::vector<bool>{false}) << "start-up never prompts";
    std::lock_guard lock(requestsMu);
    EXPECT_EQ(requests, ready ? std::vector<std::string>{"stop"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mirtal
