#include "platform/dbus_menu_linux.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace mirtal {

namespace {

constexpr char kInterface[] = "com.canonical.dbusmenu";

// GDBus checks every call's arguments against this before the menu sees it.
constexpr char kMenuXml[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)xml";

constexpr DBusMenu::ItemId kRoot = 0;

// An empty list of names asks for every property.
bool wanted(GVariant* names, std::string_view name) {
  if (g_variant_n_children(names) == 0) return true;
  gsize count = 0;
  const gchar** list = g_variant_get_strv(names, &count);
  const bool found = std::any_of(list, list + count, [&](const gchar* entry) { return name == entry; });
  g_free(list);
  return found;
}

}  // namespace

DBusMenu::DBusMenu(GDBusConnection* bus, const char* path) : bus_(bus), path_(path) {}

Result<std::unique_ptr<DBusMenu>> DBusMenu::exportAt(GDBusConnection* bus, const char* path) {
  std::unique_ptr<DBusMenu> menu(new DBusMenu(bus, path));
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
  GError* error = nullptr;
  menu->object_ =
      g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, menu.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!menu->object_) {
    std::string text = error->message;
    g_error_free(error);
    return fail("the menu cannot be exported: " + text);
  }
  return menu;
}

DBusMenu::~DBusMenu() { g_dbus_connection_unregister_object(bus_, object_); }

DBusMenu::ItemId DBusMenu::addItem(const std::string& label, std::function<void()> action) {
  return append({0, false, label, true, std::move(action)});
}

DBusMenu::ItemId DBusMenu::addSeparator() { return append({0, true, "", true, {}}); }

DBusMenu::ItemId DBusMenu::append(Item item) {
  item.id = static_cast<ItemId>(items_.size()) + 1;
  items_.push_back(std::move(item));
  emit("LayoutUpdated", g_variant_new("(ui)", ++revision_, kRoot));
  return items_.back().id;
}

void DBusMenu::setLabel(ItemId id, const std::string& label) {
  Item* item = find(id);
  if (!item || item->label == label) return;
  item->label = label;
  announceChange(*item);
}

void DBusMenu::setVisible(ItemId id, bool visible) {
  Item* item = find(id);
  if (!item || item->visible == visible) return;
  item->visible = visible;
  announceChange(*item);
}

DBusMenu::Item* DBusMenu::find(ItemId id) {
  auto found = std::ranges::find(items_, id, &Item::id);
  return found == items_.end() ? nullptr : &*found;
}

// Null for an id the menu does not have.
GVariant* DBusMenu::properties(ItemId id, GVariant* names) {
  const Item* item = id == kRoot ? nullptr : find(id);
  if (id != kRoot && !item) return nullptr;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name))
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (!item) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    if (item->separator)
      add("type", g_variant_new_string("separator"));
    else
      add("label", g_variant_new_string(item->label.c_str()));
    add("visible", g_variant_new_boolean(item->visible));
  }
  return g_variant_builder_end(&props);
}

GVariant* DBusMenu::layout(ItemId parent, int depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == kRoot && depth != 0)
    for (const Item& item : items_)
      g_variant_builder_add(&children, "v", layout(item.id, 0, names));
  return g_variant_new("(i@a{sv}av)", parent, properties(parent, names), &children);
}

void DBusMenu::announceChange(const Item& item) {
  GVariant* everything = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", item.id, properties(item.id, everything));
  g_variant_unref(everything);
  emit("ItemsPropertiesUpdated",
       g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

void DBusMenu::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kInterface, signal, args, nullptr);
}

GVariant* DBusMenu::answer(const std::string& method, GVariant* args, std::vector<ItemId>& clicked,
                           GError** error) {
  const auto unknown = [&](ItemId id) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
    return nullptr;
  };
  const auto known = [&](ItemId id) { return id == kRoot || find(id); };
  const auto click = [&](ItemId id, const gchar* event) {
    if (std::string_view(event) == "clicked" && id != kRoot) clicked.push_back(id);
  };

  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    GVariant* reply = known(parent) ? g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, names))
                                    : unknown(parent);
    g_variant_unref(names);
    return reply;
  }
  if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    std::vector<ItemId> asked;
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      asked.push_back(id);
    }
    if (asked.empty()) std::ranges::transform(items_, std::back_inserter(asked), &Item::id);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    for (ItemId id : asked)
      if (known(id)) g_variant_builder_add(&found, "(i@a{sv})", id, properties(id, names));
    g_variant_unref(ids);
    g_variant_unref(names);
    return g_variant_new("(a(ia{sv}))", &found);
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(args, "(i&s)", &id, &name);
    if (!known(id)) return unknown(id);
    const gchar* one[] = {name, nullptr};
    GVariant* names = g_variant_ref_sink(g_variant_new_strv(one, 1));
    GVariant* props = g_variant_ref_sink(properties(id, names));
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(props);
    g_variant_unref(names);
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id, name);
      return nullptr;
    }
    GVariant* reply = g_variant_new("(v)", value);
    g_variant_unref(value);
    return reply;
  }
  if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return unknown(id);
    click(id, event);
    return nullptr;
  }
  if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(args, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (known(id))
        click(id, event);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    return g_variant_new("(ai)", &errors);
  }
  if (method == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(args, "(i)", &id);
    return known(id) ? g_variant_new("(b)", FALSE) : unknown(id);
  }
  // AboutToShowGroup: nothing ever needs an update before it is shown.
  GVariantIter* ids = nullptr;
  g_variant_get(args, "(ai)", &ids);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  while (g_variant_iter_next(ids, "i", &id))
    if (!known(id)) g_variant_builder_add(&errors, "i", id);
  g_variant_iter_free(ids);
  return g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors);
}

void DBusMenu::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
  auto* menu = static_cast<DBusMenu*>(self);
  std::vector<ItemId> clicked;
  GError* error = nullptr;
  GVariant* reply = menu->answer(method, args, clicked, &error);
  if (error) {
    g_dbus_method_invocation_take_error(invocation, error);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, reply);
  // The panel has its answer before the actions run, however long they take.
  for (ItemId id : clicked) {
    const std::function<void()> action = menu->find(id)->action;
    if (action) action();
  }
}

GVariant* DBusMenu::onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer) {
  const std::string_view property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace mirtal
