#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace mirtal {

// A flat menu on the session bus, spoken with the com.canonical.dbusmenu interface that the
// hosts of StatusNotifierItems read to draw an item's menu. It belongs to one thread: the bus
// calls it in the thread-default context that was current when it was exported, every call
// into it must come from that thread, and the items' actions run there.
class DBusMenu {
 public:
  using ItemId = int;

  static Result<std::unique_ptr<DBusMenu>> exportAt(GDBusConnection* bus, const char* path);
  ~DBusMenu();
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  ItemId addItem(const std::string& label, std::function<void()> action);
  ItemId addSeparator();
  // An unknown id is ignored; a change that changes nothing is not announced.
  void setLabel(ItemId id, const std::string& label);
  void setVisible(ItemId id, bool visible);

 private:
  struct Item {
    ItemId id;
    bool separator;
    std::string label;
    bool visible;
    std::function<void()> action;
  };

  DBusMenu(GDBusConnection* bus, const char* path);
  Item* find(ItemId id);
  ItemId append(Item item);
  GVariant* properties(ItemId id, GVariant* names);
  GVariant* layout(ItemId parent, int depth, GVariant* names);
  void announceChange(const Item& item);
  void emit(const char* signal, GVariant* args);
  // The method's reply, which the bus takes; null with `error` set when the call is refused.
  // The items the call clicked are added to `clicked`.
  GVariant* answer(const std::string& method, GVariant* args, std::vector<ItemId>& clicked, GError** error);

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* args, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer);

  GDBusConnection* bus_;
  std::string path_;
  guint object_ = 0;
  guint32 revision_ = 1;
  std::vector<Item> items_;  // in menu order; ids from 1, the root being 0
};

}  // namespace mirtal
