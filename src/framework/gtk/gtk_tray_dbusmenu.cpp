#include "framework/gtk/gtk_tray_dbusmenu.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "framework/gtk/variant_type.h"

namespace vendelorbix::framework::gtk {
namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr guint32 kRevision = 1;

constexpr const char* kIntrospection = R"xml(<node>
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
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Underscores mark access keys in dbusmenu labels; a doubled one shows as
// itself, as the label does in the XEmbed icon's menu.
std::string escaped_label(const std::string& label) {
  std::string out;
  for (const char c : label) {
    if (c == '_')
      out += '_';
    out += c;
  }
  return out;
}

// The properties the menu's items have. A host asks for some of them by
// name, or for all with an empty list; names of others are ignored.
constexpr const char* kPropertyNames[] = {"children-display", "label", "enabled", "visible"};
constexpr unsigned kAllProperties = (1u << std::size(kPropertyNames)) - 1;

unsigned property_bit(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPropertyNames); ++i) {
    if (name == kPropertyNames[i])
      return 1u << i;
  }
  return 0;
}

// A host names each item, and each property, once or a few times; anything
// on the bus can send lists of millions. Only the start of a list is read,
// so that the work of one call stays bounded by the menu's size.
constexpr std::size_t kEntriesPerKind = 8;

std::size_t entries_read(GVariant* list, std::size_t kinds) {
  return std::min(static_cast<std::size_t>(g_variant_n_children(list)), kEntriesPerKind * kinds);
}

unsigned wanted_properties(GVariant* names) {
  if (g_variant_n_children(names) == 0)
    return kAllProperties;
  unsigned wanted = 0;
  const std::size_t count = entries_read(names, std::size(kPropertyNames));
  for (std::size_t i = 0; i < count && wanted != kAllProperties; ++i) {
    // One entry at a time: reading a borrowed string through the list
    // itself would first lay out the whole list in memory.
    GVariant* name = g_variant_get_child_value(names, i);
    wanted |= property_bit(g_variant_get_string(name, nullptr));
    g_variant_unref(name);
  }
  return wanted;
}

struct MenuEvent {
  gint32 id = 0;
  std::string kind;
};

// The item and kind of an event (i, s, v, u), read field by field: reading
// it with a borrowed string would first lay out the whole event in memory,
// the caller's data value of any size included.
MenuEvent read_event(GVariant* event) {
  MenuEvent out;
  g_variant_get_child(event, 0, "i", &out.id);
  GVariant* kind = g_variant_get_child_value(event, 1);
  out.kind = g_variant_get_string(kind, nullptr);
  g_variant_unref(kind);
  return out;
}

void invalid(GDBusMethodInvocation* invocation, const char* what) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                what);
}

}  // namespace

DbusMenu::DbusMenu(GDBusConnection* bus, const Menu& menu,
                   std::function<void(const std::string&)> on_item)
    : menu_(menu),
      on_item_(std::move(on_item)),
      object_(
          bus, kPath, kInterface, kIntrospection,
          [this](const char* method, GVariant* args, GDBusMethodInvocation* invocation) {
            on_call(method, args, invocation);
          },
          &DbusMenu::property) {}

DbusMenu::~DbusMenu() = default;

bool DbusMenu::has_item(gint32 id) const {
  return id >= 0 && static_cast<std::size_t>(id) <= menu_.items.size();
}

std::vector<gint32> DbusMenu::known_ids(GVariant* ids) const {
  // Each id read is checked against a mark per menu item, so the answer
  // holds each item at most once.
  std::vector<bool> seen(menu_.items.size() + 1, false);
  std::vector<gint32> out;
  const std::size_t count = entries_read(ids, seen.size());
  for (std::size_t i = 0; i < count && out.size() < seen.size(); ++i) {
    gint32 id = 0;
    g_variant_get_child(ids, i, "i", &id);
    if (has_item(id) && !seen[static_cast<std::size_t>(id)]) {
      seen[static_cast<std::size_t>(id)] = true;
      out.push_back(id);
    }
  }
  return out;
}

GVariant* DbusMenu::properties(gint32 id, unsigned wanted) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, variant_type("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted & property_bit(name))
      g_variant_builder_add(&builder, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const MenuItem& item = menu_.items[static_cast<std::size_t>(id - 1)];
    add("label", g_variant_new_string(escaped_label(item.label).c_str()));
    add("enabled", g_variant_new_boolean(item.enabled));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::layout(gint32 id, gint32 depth, unsigned wanted) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, variant_type("av"));
  // A negative depth means the whole tree below.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < menu_.items.size(); ++i) {
      GVariant* child = layout(static_cast<gint32>(i + 1), depth < 0 ? depth : depth - 1, wanted);
      g_variant_builder_add(&children, "v", child);
    }
  }
  GVariant* parts[] = {g_variant_new_int32(id), properties(id, wanted),
                       g_variant_builder_end(&children)};
  return g_variant_new_tuple(parts, 3);
}

bool DbusMenu::event(gint32 id, const char* kind) {
  if (!has_item(id))
    return false;
  // Hosts also report hovering and opening; only a click has an effect.
  if (id > 0 && std::string_view(kind) == "clicked") {
    const MenuItem& item = menu_.items[static_cast<std::size_t>(id - 1)];
    if (item.enabled && on_item_)
      on_item_(item.id);
  }
  return true;
}

void DbusMenu::on_call(const char* method, GVariant* args, GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(args, "(ii@as)", &parent, &depth, &names);
    const unsigned wanted = wanted_properties(names);
    g_variant_unref(names);
    if (!has_item(parent))
      return invalid(invocation, "no such menu item");
    GVariant* parts[] = {g_variant_new_uint32(kRevision), layout(parent, depth, wanted)};
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(parts, 2));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(args, "(@ai@as)", &ids, &names);
    const unsigned wanted = wanted_properties(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, variant_type("a(ia{sv})"));
    for (const gint32 id : known_ids(ids)) {
      GVariant* pair[] = {g_variant_new_int32(id), properties(id, wanted)};
      g_variant_builder_add_value(&out, g_variant_new_tuple(pair, 2));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    GVariant* result = g_variant_builder_end(&out);
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(&result, 1));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(args, "(i&s)", &id, &property);
    if (!has_item(id))
      return invalid(invocation, "no such menu item");
    GVariant* all = g_variant_ref_sink(properties(id, property_bit(property)));
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    if (!value)
      return invalid(invocation, "no such property");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    const auto [id, event_kind] = read_event(args);
    if (!has_item(id))
      return invalid(invocation, "no such menu item");
    // Answered first: the item's effect may end the process.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    event(id, event_kind.c_str());
  } else if (name == "EventGroup") {
    // Only a click has an effect, once per item and call, however often a
    // caller repeats it; events for ids the menu does not have are dropped.
    // As with Event, a call that names none of the menu's items is an error.
    GVariant* events = g_variant_get_child_value(args, 0);
    const std::size_t all = menu_.items.size() + 1;
    std::vector<bool> clicked(all, false);
    std::vector<gint32> clicks;
    bool any_known = false;
    const std::size_t count = entries_read(events, all);
    for (std::size_t i = 0; i < count; ++i) {
      GVariant* entry = g_variant_get_child_value(events, i);
      const auto [id, kind] = read_event(entry);
      if (has_item(id)) {
        any_known = true;
        if (kind == "clicked" && !clicked[static_cast<std::size_t>(id)]) {
          clicked[static_cast<std::size_t>(id)] = true;
          clicks.push_back(id);
        }
      }
      g_variant_unref(entry);
    }
    const bool empty = g_variant_n_children(events) == 0;
    g_variant_unref(events);
    if (!any_known && !empty)
      return invalid(invocation, "no such menu item");
    // Answered first: an item's effect may end the process.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_new_array(variant_type("i"), nullptr, 0)));
    for (const gint32 item : clicks)
      event(item, "clicked");
  } else if (name == "AboutToShow") {
    gint32 id = 0;
    g_variant_get(args, "(i)", &id);
    if (!has_item(id))
      return invalid(invocation, "no such menu item");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // The menu never changes, so no item needs an update; ids it does not
    // have are dropped rather than listed back, which would let the answer
    // grow with the call.
    GVariant* parts[] = {g_variant_new_array(variant_type("i"), nullptr, 0),
                         g_variant_new_array(variant_type("i"), nullptr, 0)};
    g_dbus_method_invocation_return_value(invocation, g_variant_new_tuple(parts, 2));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* DbusMenu::property(const char* property) {
  const std::string_view name = property;
  if (name == "Version")
    return g_variant_new_uint32(3);
  if (name == "TextDirection")
    return g_variant_new_string("ltr");
  if (name == "Status")
    return g_variant_new_string("normal");
  if (name == "IconThemePath")
    return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

}  // namespace vendelorbix::framework::gtk
