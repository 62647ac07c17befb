#include "platform/notification_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/tray.h"
#include "fakes/eventually.h"
#include "fakes/scoped_env.h"
#include "fakes/status_notifier_host_linux.h"

namespace mirtal {
namespace {

using namespace std::chrono_literals;

// The item on a test bus as a panel sees it: its properties, its menu, and what clicks do.
class NotificationAreaLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = std::jthread([this] {
      ran = area->run([this] {
        area->setIcon(appIcon());
        area->setTooltip("Миртал VPN — отключено");
        area->onClick([this] { ++clicks; });
        area->addItem("Открыть Миртал VPN", [this] { ++opened; });
        toggle = area->addItem("Подключить", [] {});
        area->addSeparator();
        area->addItem("Выход", [] {});
      });
    });
    ASSERT_TRUE(testing::eventually([&] { return area->shown(); }, 5s)) << "never shown to the host";
  }
  void TearDown() override {
    area->quit();
    loop.join();
    EXPECT_TRUE(ran) << ran.error().text();
  }

  GVariant* itemCall(const char* path, const char* interface, const char* method, GVariant* args) {
    return host.call(host.item(), path, interface, method, args);
  }
  // A call whose reply does not matter; false when it failed.
  bool send(const char* path, const char* interface, const char* method, GVariant* args) {
    GVariant* reply = itemCall(path, interface, method, args);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  // A property of the item, unpacked from its variant.
  GVariant* property(const char* name) {
    GVariant* reply = itemCall("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string tooltip() {
    GVariant* value = property("ToolTip");
    if (!value) return "(none)";
    const gchar* text = nullptr;
    g_variant_get_child(value, 2, "&s", &text);
    std::string copy = text;
    g_variant_unref(value);
    return copy;
  }
  // The menu's items as the panel gets them: (id, label, visible); a separator's label is "-".
  struct MenuRow {
    int id;
    std::string label;
    bool visible;
  };
  std::vector<MenuRow> menu() {
    std::vector<MenuRow> rows;
    GVariant* reply = itemCall("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return rows;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = "-";
      gboolean visible = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "visible", "b", &visible);
      rows.push_back({id, label, visible != FALSE});
      g_variant_unref(props);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
  }

  bool seen(const std::string& signal) {
    const auto signals = host.signalsSeen();
    return std::ranges::find(signals, signal) != signals.end();
  }

  testing::StatusNotifierHost host;
  std::unique_ptr<NotificationArea> area = systemNotificationArea();
  std::jthread loop;
  Status ran;
  TrayItemId toggle = 0;
  std::atomic<int> clicks = 0, opened = 0;
};

TEST_F(NotificationAreaLinuxTest, APanelSeesTheIconTooltipAndMenuAndItsClicksArrive) {
  ASSERT_TRUE(testing::eventually([&] { return tooltip() == "Миртал VPN — отключено"; }, 5s)) << tooltip();
  GVariant* pixmaps = property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  EXPECT_EQ(g_variant_n_children(pixmaps), 5u);
  g_variant_unref(pixmaps);

  EXPECT_TRUE(testing::eventually([&] { return seen("com.canonical.dbusmenu.LayoutUpdated"); }, 5s));
  EXPECT_FALSE(seen("com.canonical.dbusmenu.ItemsPropertiesUpdated"));
  area->setItemLabel(toggle, "Подключить VPN");
  area->setItemVisible(toggle, false);
  area->setTooltip("Миртал VPN — подключено");
  ASSERT_TRUE(testing::eventually([&] { return tooltip() == "Миртал VPN — подключено"; }, 5s));
  // A panel redraws the menu it keeps when told that an item changed.
  EXPECT_TRUE(testing::eventually([&] { return seen("com.canonical.dbusmenu.ItemsPropertiesUpdated"); }, 5s));
  std::vector<MenuRow> rows = menu();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Открыть Миртал VPN");
  EXPECT_EQ(rows[1].label, "Подключить VPN");
  EXPECT_FALSE(rows[1].visible);
  EXPECT_EQ(rows[2].label, "-");
  EXPECT_EQ(rows[3].label, "Выход");

  EXPECT_TRUE(send("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(send("/MenuBar", "com.canonical.dbusmenu", "Event",
                   g_variant_new("(isvu)", rows[0].id, "clicked", g_variant_new_int32(0), 0u)));
  EXPECT_FALSE(send("/MenuBar", "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u)))
      << "a click on an item the menu does not have";
  EXPECT_TRUE(testing::eventually([&] { return clicks == 1 && opened == 1; }, 5s)) << clicks << " " << opened;
}

TEST_F(NotificationAreaLinuxTest, TheIconIsShownOnlyWhileAPanelIsThere) {
  host.vanish();
  EXPECT_TRUE(testing::eventually([&] { return !area->shown(); }, 5s));
  host.appear();
  EXPECT_TRUE(testing::eventually([&] { return area->shown(); }, 5s));
}

TEST(NotificationAreaLinux, WithoutASessionBusItSaysSoAtOnce) {
  testing::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto area = systemNotificationArea();
  auto ran = area->run([] { ADD_FAILURE() << "ready without a bus"; });
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text().starts_with("no_tray")) << ran.error().text();
  EXPECT_FALSE(area->shown());
}

}  // namespace
}  // namespace mirtal
