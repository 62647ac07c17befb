// The notification area of Linux desktops: a StatusNotifierItem on the session bus with its
// menu, and notifications through libnotify. Everything here is GLib without GTK: the item and
// its menu run on a GLib loop of their own thread, while GTK, which a process may use from one
// thread only, belongs to the window on the main thread.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <span>

#include "platform/dbus_menu_linux.h"
#include "platform/notification_area.h"
#include "util/ico.h"
#include "util/utf8.h"

namespace mirtal {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The sizes offered to the host, which picks the one that fits its panel.
constexpr int kIconSizes[] = {16, 22, 32, 48, 64};

std::string takeMessage(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The pixmaps of StatusNotifierItem: (width, height, ARGB32 in network byte order) per size,
// scaled from the icon file's largest image.
GVariant* iconPixmaps(std::string_view ico) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  auto images = icoImages(ico);
  const IcoImage* largest = images ? closestIcoImage(*images, 256) : nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* source = nullptr;
  if (largest &&
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(largest->data.data()), largest->data.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr))
    source = gdk_pixbuf_loader_get_pixbuf(loader);
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  const std::span<const int> sizes = source ? std::span<const int>(kIconSizes) : std::span<const int>();
  for (int size : sizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
    GByteArray* argb = g_byte_array_sized_new(static_cast<guint>(size * size * 4));
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        const guchar pixel[4] = {p[3], p[0], p[1], p[2]};
        g_byte_array_append(argb, pixel, 4);
      }
    }
    GBytes* bytes = g_byte_array_free_to_bytes(argb);
    g_variant_builder_add(&pixmaps, "(ii@ay)", size, size,
                          g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    g_bytes_unref(bytes);
    g_object_unref(rgba);
    g_object_unref(scaled);
  }
  g_object_unref(loader);
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

class LinuxNotificationArea final : public NotificationArea {
 public:
  ~LinuxNotificationArea() override {
    if (iconPixmap_) g_variant_unref(iconPixmap_);
    if (notify_is_initted()) notify_uninit();
  }

  Status run(std::function<void()> onReady) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail("no_tray: no session bus: " + takeMessage(error));
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool quitEarly;
    {
      std::lock_guard lock(mu_);
      quitEarly = quit_;
      if (!quitEarly) context_ = context, loop_ = loop;
    }
    Status served;
    if (!quitEarly) {
      bus_ = bus;
      served = serve(onReady, loop);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    g_object_unref(bus);
    return served;
  }

  // Through the loop itself: a quit before the loop has begun to run is not lost.
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    if (!context_) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  void setIcon(std::string_view ico) override {
    onLoop([this, ico = std::string(ico)] {
      if (iconPixmap_) g_variant_unref(iconPixmap_);
      iconPixmap_ = iconPixmaps(ico);
      emitItemSignal("NewIcon");
    });
  }

  void setTooltip(const std::string& text) override {
    onLoop([this, text] {
      tooltip_ = text;
      emitItemSignal("NewToolTip");
    });
  }

  void onClick(std::function<void()> action) override {
    onLoop([this, action = std::move(action)] { click_ = action; });
  }

  // The protocol knows no double click: hosts send it as activations, which run the click's
  // handler.
  void onDoubleClick(std::function<void()>) override {}

  TrayItemId addItem(const std::string& label, std::function<void()> action) override {
    const TrayItemId id = nextItem_++;
    onLoop([this, id, label, action = std::move(action)] { items_[id] = menu_->addItem(label, action); });
    return id;
  }

  void addSeparator() override {
    const TrayItemId id = nextItem_++;
    onLoop([this, id] { items_[id] = menu_->addSeparator(); });
  }

  void setItemLabel(TrayItemId id, const std::string& label) override {
    onLoop([this, id, label] {
      if (auto found = items_.find(id); found != items_.end()) menu_->setLabel(found->second, label);
    });
  }

  void setItemVisible(TrayItemId id, bool visible) override {
    onLoop([this, id, visible] {
      if (auto found = items_.find(id); found != items_.end()) menu_->setVisible(found->second, visible);
    });
  }

  bool shown() const override { return shown_; }

  // The desktop's notifications know a program by the name it gives; the icon is the file's.
  Status registerToasts(const ToastRegistration& registration) override {
    std::lock_guard lock(notifyMu_);
    if (!notify_is_initted() && !notify_init(registration.appId.c_str()))
      return fail("no_notifications: libnotify cannot start");
    toastIcon_ = utf8FromPath(registration.icon);
    return {};
  }

  Status toast(const std::string& title, const std::string& body) override {
    std::lock_guard lock(notifyMu_);
    if (!notify_is_initted()) return fail("no_notifications: not registered");
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), toastIcon_.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (!shown) return fail("no_notifications: " + takeMessage(error));
    return {};
  }

 private:
  // On the loop's thread: the item and its menu live until the loop ends.
  Status serve(const std::function<void()>& onReady, GMainLoop* loop) {
    GMainContext* context = g_main_context_get_thread_default();
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable, this,
                                                           nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!object) {
      stopTakingWork();
      return fail("no_tray: " + takeMessage(error));
    }
    auto menu = DBusMenu::exportAt(bus_, kMenuPath);
    if (!menu) {
      stopTakingWork();
      g_dbus_connection_unregister_object(bus_, object);
      return fail("no_tray: " + menu.error().text());
    }
    menu_ = std::move(*menu);
    const guint watch = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       onWatcherAppeared, onWatcherVanished, this, nullptr);
    const guint hosts = g_dbus_connection_signal_subscribe(bus_, kWatcher, kWatcher, nullptr, kWatcherPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, onWatcherSignal, this, nullptr);
    onReady();
    g_main_loop_run(loop);
    endLoop(context);
    g_dbus_connection_signal_unsubscribe(bus_, hosts);
    g_bus_unwatch_name(watch);
    g_dbus_connection_unregister_object(bus_, object);
    menu_.reset();
    shown_ = false;
    return {};
  }

  // No more work from other threads. What they queued before is dropped with the context,
  // unless the loop ends it.
  void stopTakingWork() {
    std::lock_guard lock(mu_);
    context_ = nullptr, loop_ = nullptr;
  }

  // What other threads queued before the end runs now, while everything it uses still exists.
  void endLoop(GMainContext* context) {
    stopTakingWork();
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
  }

  // Runs on the loop's thread: at once when called there (the ready handler), else queued;
  // after the end, never.
  void onLoop(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (!context_) return;
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void emitItemSignal(const char* name) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  }

  // Registered with the watcher, the item shows once a host (a panel) is there to show it.
  void refreshShown() {
    g_dbus_connection_call(
        bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer self) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          bool host = false;
          if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
          }
          auto* area = static_cast<LinuxNotificationArea*>(self);
          area->shown_ = area->registered_ && host;
        },
        this);
  }

  static void onWatcherAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    g_dbus_connection_call(
        bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer self) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
          auto* area = static_cast<LinuxNotificationArea*>(self);
          area->registered_ = reply != nullptr;
          if (reply) g_variant_unref(reply);
          area->refreshShown();
        },
        self);
  }

  static void onWatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* area = static_cast<LinuxNotificationArea*>(self);
    area->registered_ = false;
    area->shown_ = false;
  }

  static void onWatcherSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                              gpointer self) {
    static_cast<LinuxNotificationArea*>(self)->refreshShown();
  }

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer self) {
    auto* area = static_cast<LinuxNotificationArea*>(self);
    if (std::string_view(method) == "Activate" && area->click_) area->click_();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
    auto* area = static_cast<LinuxNotificationArea*>(self);
    const std::string_view property = name;
    const auto noPixmaps = [] { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); };
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string("mirtalvpn");
    if (property == "Title") return g_variant_new_string("Миртал VPN");
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName") return g_variant_new_string("");
    if (property == "IconPixmap") return area->iconPixmap_ ? g_variant_ref(area->iconPixmap_) : noPixmaps();
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), area->tooltip_.c_str(), "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    return g_variant_new_object_path(kMenuPath);
  }

  std::mutex mu_;  // guards the three below
  bool quit_ = false;
  GMainContext* context_ = nullptr;  // while the loop runs
  GMainLoop* loop_ = nullptr;

  std::atomic<TrayItemId> nextItem_ = 0;
  std::atomic<bool> registered_ = false, shown_ = false;

  // The loop's thread only.
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<DBusMenu> menu_;
  std::map<TrayItemId, DBusMenu::ItemId> items_;
  std::function<void()> click_;
  std::string tooltip_;
  GVariant* iconPixmap_ = nullptr;

  std::mutex notifyMu_;  // libnotify is not made for several threads
  std::string toastIcon_;
};

}  // namespace

std::unique_ptr<NotificationArea> systemNotificationArea() { return std::make_unique<LinuxNotificationArea>(); }

}  // namespace mirtal
