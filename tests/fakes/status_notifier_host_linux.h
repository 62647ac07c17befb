#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirtal::testing {

// A session bus of the test's own (GLib's GTestDBus) with a StatusNotifierWatcher on it, which
// a host (a panel) has registered with: what a desktop with a tray offers a StatusNotifierItem.
// The test reads the items that register as a host would, through call().
class StatusNotifierHost {
 public:
  StatusNotifierHost() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    connection_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    signals_ = g_dbus_connection_signal_subscribe(connection_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    appear();
  }

  ~StatusNotifierHost() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_signal_unsubscribe(connection_, signals_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // The watcher comes onto the bus, or leaves it (the panel ended).
  void appear() { call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u)); }
  void vanish() { call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                       g_variant_new("(s)", "org.kde.StatusNotifierWatcher")); }

  // The bus name the last item registered with; empty before one has.
  std::string item() {
    std::lock_guard lock(mu_);
    return item_;
  }

  // The signals seen on the bus so far, as "interface.member".
  std::vector<std::string> signalsSeen() {
    std::lock_guard lock(mu_);
    return signals_seen_;
  }

  // A call to an item's object on the bus; the reply, or null on an error. The caller unrefs.
  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(connection_, service.c_str(), path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
  }

 private:
  static constexpr char kWatcherXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)xml";

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* service = nullptr;
    g_variant_get(args, "(&s)", &service);
    {
      auto* host = static_cast<StatusNotifierHost*>(self);
      std::lock_guard lock(host->mu_);
      host->item_ = service;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                       GVariant*, gpointer self) {
    auto* host = static_cast<StatusNotifierHost*>(self);
    std::lock_guard lock(host->mu_);
    host->signals_seen_.push_back(std::string(interface) + "." + member);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                 gpointer) {
    return g_variant_new_boolean(TRUE);
  }

  GTestDBus* bus_;
  GDBusConnection* connection_;
  GMainContext* context_;
  GMainLoop* loop_;
  guint object_;
  guint signals_;
  std::thread thread_;
  std::mutex mu_;  // guards the two below
  std::string item_;
  std::vector<std::string> signals_seen_;
};

}  // namespace mirtal::testing
