#include "app/tray.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/app_fixture.h"
#include "fakes/eventually.h"
#include "fakes/fake_notification_area.h"
#include "platform/machine.h"
#include "util/files.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;
using devservice::answer;
using devservice::hang;
using nlohmann::json;

const std::vector<std::string> kSignedOutMenu = {"Открыть Миртал VPN", "-", "Выход"};

std::vector<std::string> signedInMenu(const std::string& toggle) { return {"Открыть Миртал VPN", toggle, "-", "Выход"}; }

class TrayTest : public testing::AppFixture {
 protected:
  App& startWithTray(std::optional<stored> record = std::nullopt) {
    AppDeps deps = appDeps();
    deps.tray = area;
    deps.elevated = [] { return false; };  // a proxy-mode attempt runs the user's own core
    if (record) SessionStore(dataDir()).save(*record);
    return startApp(std::move(deps));
  }
  // Signed in, once the server list that boot loads is in: the fetches a test scripts are
  // then its own.
  App& startSignedIn() {
    startWithTray(stored{.Token = demoToken()});
    shell.waitForState([](const json& s) { return !s["servers"].is_null(); });
    return *app;
  }

  json waitForPhase(const std::string& phase, const std::string& mode) {
    return shell.waitForState([&](const json& s) { return s["phase"] == phase && s["mode"] == mode; });
  }

  std::shared_ptr<testing::FakeNotificationArea> area = std::make_shared<testing::FakeNotificationArea>();
};

TEST(TrayLook, FollowsThePhase) {
  struct Case {
    std::string phase, toggle, tooltip;
  };
  for (const Case& c : {Case{"connected", "Отключить VPN", "Миртал VPN — подключено"},
                        Case{"connecting", "Отключить VPN", "Миртал VPN — подключение…"},
                        Case{"idle", "Подключить VPN", "Миртал VPN — отключено"},
                        Case{"error", "Подключить VPN", "Миртал VPN — отключено"}}) {
    EXPECT_EQ(trayLook(c.phase).toggleLabel, c.toggle) << c.phase;
    EXPECT_EQ(trayLook(c.phase).tooltip, c.tooltip) << c.phase;
  }
}

TEST_F(TrayTest, SignedOutTheMenuHasNoToggle) {
  startWithTray();
  EXPECT_TRUE(area->waitFor("Миртал VPN — отключено", kSignedOutMenu)) << ::testing::PrintToString(area->menu());
  EXPECT_EQ(area->icon(), appIcon());
}

TEST_F(TrayTest, TheIconAndTheOpenItemBringTheWindowBackAndExitQuits) {
  startWithTray();
  ASSERT_TRUE(area->waitFor("Миртал VPN — отключено", kSignedOutMenu));
  area->click();
  area->doubleClick();
  ASSERT_TRUE(area->choose("Открыть Миртал VPN"));
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"show", "unminimise", "show", "unminimise", "show", "unminimise"}));
  ASSERT_TRUE(area->choose("Выход"));
  EXPECT_TRUE(shell.waitForCall("quit"));
  EXPECT_FALSE(app->beforeClose()) << "quitting lets the window close";
}

TEST_F(TrayTest, WhileConnectingTheToggleCancelsTheAttempt) {
  startSignedIn();
  ASSERT_TRUE(area->waitFor("Миртал VPN — отключено", signedInMenu("Подключить VPN")));
  service->script(std::nullopt, "GET", "/app/v1/xray", hang(30s));
  // The fetch hangs: the attempt stays in "connecting" until it is cancelled.
  auto attempt = std::async(std::launch::async, [this] { return app->Connect(); });
  ASSERT_TRUE(area->waitFor("Миртал VPN — подключение…", signedInMenu("Отключить VPN")));
  ASSERT_TRUE(area->choose("Отключить VPN"));
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready) << "the attempt was not cancelled";
  EXPECT_EQ(attempt.get(), "");
  EXPECT_FALSE(waitForPhase("idle", "tun").is_null());
  EXPECT_TRUE(area->waitFor("Миртал VPN — отключено", signedInMenu("Подключить VPN")));
}

TEST_F(TrayTest, AfterAFailedProxyAttemptTheToggleStartsATunAttempt) {
  startSignedIn();
  service->script(std::nullopt, "GET", "/app/v1/xray", answer(403, R"({"error":"device_limit"})"));
  EXPECT_EQ(app->ConnectProxy(), "device_limit");
  ASSERT_TRUE(area->waitFor("Миртал VPN — отключено", signedInMenu("Подключить VPN")));
  ASSERT_EQ(app->GetState().Phase, "error");

  service->script(std::nullopt, "GET", "/app/v1/xray", hang(30s));
  ASSERT_TRUE(area->choose("Подключить VPN"));
  EXPECT_FALSE(waitForPhase("connecting", "tun").is_null());
  app->Disconnect();
}

TEST_F(TrayTest, AStateEventBeforeTheTrayIsReadyChangesNothingUntilItIs) {
  area->holdReady();
  startWithTray();
  app->emit();
  EXPECT_EQ(area->tooltip(), "");
  EXPECT_TRUE(area->menu().empty());
  area->releaseReady();
  EXPECT_TRUE(area->waitFor("Миртал VPN — отключено", kSignedOutMenu));
}

TEST_F(TrayTest, WithoutAnIconOnTheDesktopClosingTheWindowEndsTheClient) {
  area->setShown(false);
  startWithTray();
  EXPECT_FALSE(app->beforeClose());
  area->setShown(true);
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"hide"});
}

TEST_F(TrayTest, TheToastIconIsWrittenAtEveryStartAndRegistered) {
  const auto icon = trayIconPath();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    area = std::make_shared<testing::FakeNotificationArea>();
    std::filesystem::remove(icon);  // deleted while the client ran
    startWithTray();
    ASSERT_TRUE(area->waitFor("Миртал VPN — отключено", kSignedOutMenu));
    ASSERT_TRUE(testing::eventually([&] { return area->registration().has_value(); }, 5s));
    auto registration = area->registration();
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->appId, "Миртал VPN");
    EXPECT_EQ(registration->activatorClassId, "{6F2C9A41-3B7E-4C55-9D3A-6C1E8B2F4A17}");
    EXPECT_EQ(registration->icon, icon);
    EXPECT_EQ(registration->executable, executablePath().value_or(std::filesystem::path()));
    EXPECT_EQ(readFile(icon).value_or(""), appIcon());
    app->shutdown();
    app.reset();
  }
  std::filesystem::remove(icon);
}

}  // namespace
}  // namespace mirtal
