#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/tray.h"
#include "fakes/eventually.h"
#include "platform/notification_area.h"
#include "platform/values.h"
#include "util/utf8.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// The icon's thread, window and loop, as far as Wine can show them: Wine's taskbar (explorer's
// system tray) takes the icon only where Wine has a desktop; elsewhere the area says it is not
// shown, which is what the client's close then relies on.
TEST(NotificationAreaWindows, RunsItsLoopShowsWhatItCanAndEndsOnQuit) {
  auto area = systemNotificationArea();
  std::atomic<bool> ready = false, ended = false;
  Status ran;
  std::jthread loop([&] {
    ran = area->run([&] {
      area->setIcon(appIcon());
      area->setTooltip("Миртал VPN");
      const TrayItemId toggle = area->addItem("Подключить", [] {});
      area->addSeparator();
      area->setItemVisible(toggle, false);
      ready = true;
    });
    ended = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return ready || ended; }, 10s));
  if (!ready) {
    // Wine without a display has no desktop to make even a hidden window on.
    loop.join();
    std::puts("note: Wine has no desktop here; the tray's window cannot be made and run says so");
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().text().starts_with("no_tray")) << ran.error().text();
    EXPECT_FALSE(area->shown());
    return;
  }
  area->setTooltip("Миртал VPN — отключено");  // from another thread, posted to the loop
  if (area->shown()) {
    EXPECT_TRUE(area->toast("Миртал VPN работает в фоне", "Значок у часов: открыть окно, отключить VPN или выйти."));
  } else {
    std::puts("note: Wine shows no notification area here; the icon was not added and toasts fail as documented");
    auto toast = area->toast("t", "b");
    ASSERT_FALSE(toast);
    EXPECT_TRUE(toast.error().text().starts_with("no_notifications"));
  }
  area->quit();
  loop.join();
  EXPECT_TRUE(ran) << ran.error().text();
  EXPECT_FALSE(area->shown());
}

TEST(NotificationAreaWindows, AQuitBeforeTheLoopEndsItAtOnce) {
  auto area = systemNotificationArea();
  area->quit();
  EXPECT_TRUE(area->run([] {}));
}

TEST(NotificationAreaWindows, RegistersTheApplicationIdForToasts) {
  auto area = systemNotificationArea();
  ASSERT_TRUE(area->registerToasts(ToastRegistration{.appId = "Миртал VPN",
                                                     .activatorClassId = "{6F2C9A41-3B7E-4C55-9D3A-6C1E8B2F4A17}",
                                                     .icon = trayIconPath(),
                                                     .executable = "C:\\mirtalvpn.exe"}));
  auto key = systemValueStore()->openKey(Hive::currentUser, "Software\\Classes\\AppUserModelId\\Миртал VPN",
                                         ValueAccess::read);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ((*key)->readString("DisplayName").value_or(std::nullopt), "Миртал VPN");
  EXPECT_EQ((*key)->readString("CustomActivator").value_or(std::nullopt), "{6F2C9A41-3B7E-4C55-9D3A-6C1E8B2F4A17}");
  EXPECT_EQ((*key)->readString("IconUri").value_or(std::nullopt), utf8FromPath(trayIconPath()));
  key->reset();
  EXPECT_TRUE(systemValueStore()->deleteKey(Hive::currentUser, "Software\\Classes\\AppUserModelId\\Миртал VPN"));
}

}  // namespace
}  // namespace mirtal
