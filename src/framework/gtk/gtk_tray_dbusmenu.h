#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/gtk/gtk_dbus_object.h"
#include "framework/tray.h"

namespace vendelorbix::framework::gtk {

/// The tray menu on the session bus as com.canonical.dbusmenu, which
/// StatusNotifierItem hosts read to draw the menu themselves. Item 0 is the
/// root; the menu's items follow as 1, 2, ... in their order. The menu never
/// changes, so its layout keeps revision 1. Main thread only.
class DbusMenu {
 public:
  static constexpr const char* kPath = "/MenuBar";

  /// `menu` outlives this object; `on_item` gets the id of a clicked item.
  DbusMenu(GDBusConnection* bus, const Menu& menu, std::function<void(const std::string&)> on_item);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  /// Whether the object is on the bus.
  bool exported() const { return object_.exported(); }

 private:
  void on_call(const char* method, GVariant* args, GDBusMethodInvocation* invocation);
  static GVariant* property(const char* name);

  bool has_item(gint32 id) const;
  /// The ids at the start of `ids` (an "ai") that name an item, each once,
  /// in the order they first appear; however long the list, only as many
  /// entries are read as a host could need.
  std::vector<gint32> known_ids(GVariant* ids) const;
  /// `wanted`: a set of the menu's property names (see the .cpp).
  GVariant* properties(gint32 id, unsigned wanted) const;
  GVariant* layout(gint32 id, gint32 depth, unsigned wanted) const;
  /// Runs the item's effect for one event; false when there is no such item.
  bool event(gint32 id, const char* kind);

  const Menu& menu_;
  std::function<void(const std::string&)> on_item_;
  DbusObject object_;
};

}  // namespace vendelorbix::framework::gtk
