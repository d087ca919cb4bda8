/*
 * Shows a tray icon with a menu by exporting two D-Bus objects and answering the calls that tray
 * hosts make on them. create() connects to the session bus, looks for a watcher, registers both
 * objects and only then takes a bus name and announces it, so a host that asks at once finds the
 * objects in place. The GLib callbacks receive a raw pointer to the shared State, which therefore
 * must keep its address until the destructor has unregistered the objects. Clicks on the icon go
 * to the spec's on_icon, chosen entries to its on_menu.
 */
#include "desktop/shell/tray/sni_tray.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace desktop::tray {

namespace {

// Serves both as the watcher's bus name and as the interface name of its registration call.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The watcher is told only a bus name, so hosts look for the item at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// GLib checks calls and replies against this description. A type changed here must change in
// item_property or item_call as well, for example the (sa(iiay)ss) of ToolTip.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="Menu" type="o" access="read"/><property name="ItemIsMenu" type="b" access="read"/>
<method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
<method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml";

// The description that menu_call and menu_property answer to; the reply types of layout() and of
// GetGroupProperties must match the out arguments given here.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="Status" type="s" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>
<arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/>
<arg type="a(ia{sv})" direction="out"/></method>
<method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="in"/><arg type="u" direction="in"/></method>
<method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
</interface></node>)xml";

}  // namespace

// Everything the bus handlers need. It is passed to GLib as user data, without ownership.
struct SniTray::State {
  TraySpec spec;
  GDBusConnection* bus = nullptr;
  std::string name;
  // Zero means not registered, which is also what GLib returns on failure; the destructor relies
  // on it after a partly failed create().
  guint item_id = 0, menu_id = 0;

  // Menu entry ids on the bus are their position from 1; 0 is the root.
  GVariant* entry_props(size_t i) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const auto& e = spec.menu[i];
    // An entry with an empty id is a separator. It still takes up a position, so the ids of the
    // entries after it count it.
    if (e.id.empty()) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.text.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
    }
    // The result is a floating reference, which the container it is put into takes over, so
    // callers do not unref it.
    return g_variant_builder_end(&b);
  }
  // Builds the GetLayout reply: a revision, then the root with its children. A menu of Open,
  // separator and Quit gives the children 1, 2 and 3 under root 0.
  GVariant* layout() const {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    for (size_t i = 0; i < spec.menu.size(); ++i) {
      // The @ in the format takes a finished variant as it is. The empty array says that an entry
      // has no children, as the menu has one level only.
      g_variant_builder_add(
          &kids, "v",
          g_variant_new("(i@a{sv}@av)", static_cast<gint32>(i + 1), entry_props(i),
                        g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    }
    GVariantBuilder root;
    g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
    // Tells the host that the root has children to display.
    g_variant_builder_add(&root, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_new("(u(i@a{sv}@av))", 1u, 0, g_variant_builder_end(&root),
                         g_variant_builder_end(&kids));
  }
};

namespace {

using State = SniTray::State;

// GLib calls this for each property read and takes over the returned floating value.
GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError**, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::string p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s->spec.id.c_str());
  if (p == "Title") return g_variant_new_string(s->spec.tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "IconName") return g_variant_new_string("");  // the program has no icon of its own
  // The four parts are icon name, icon pixmaps, title and text. The tooltip goes into the title,
  // and the rest stays empty.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         s->spec.tooltip.c_str(), "");
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // False tells hosts that the item handles activation itself, so a click can arrive as Activate
  // and need not open the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  return nullptr;
}

void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* call, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::string m = method;
  // Hosts open the menu on a click of their own; activation is the click on the icon.
  if (s->spec.on_icon && (m == "Activate" || m == "SecondaryActivate")) {
    // Activate is reported as a left click and SecondaryActivate as a middle click. ContextMenu
    // and Scroll fall through to the bare reply.
    s->spec.on_icon(TrayIconEvent{TrayEventKind::kClick,
                                  m == "Activate" ? TrayButton::kLeft : TrayButton::kMiddle, true});
  }
  // Each call has to be answered exactly once, even when nothing was done, or the caller waits
  // until its timeout.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError**, gpointer) {
  std::string p = property;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "TextDirection") return g_variant_new_string("ltr");
  return nullptr;
}

// Answers the menu's methods; each branch replies once and returns, so that no call reaches the
// error at the end after being answered.
void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::string m = method;
  if (m == "GetLayout") {
    g_dbus_method_invocation_return_value(call, s->layout());
    return;
  }
  if (m == "GetGroupProperties") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    for (size_t i = 0; i < s->spec.menu.size(); ++i)
      g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(i + 1), s->entry_props(i));
    // The format takes the address of the open builder and ends it, so there is no separate
    // g_variant_builder_end here.
    g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &b));
    return;
  }
  if (m == "AboutToShow") {
    // False means that the layout needs no refresh before the menu is shown.
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    return;
  }
  if (m == "Event") {
    gint32 id = 0;
    const gchar* kind = nullptr;
    // With & the string is borrowed from `params` and must not be freed. The null pointers skip
    // the event's data and timestamp.
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    g_dbus_method_invocation_return_value(call, nullptr);
    // Only an enabled entry can be chosen; the answer goes first, the quit may end the loop.
    if (std::string(kind) == "clicked" && id >= 1 &&
        static_cast<size_t>(id) <= s->spec.menu.size()) {
      // Undoes the shift by one: id 3 is menu[2]. The test for id >= 1 keeps out the root and
      // negative numbers before the cast to an unsigned type.
      const auto& e = s->spec.menu[static_cast<size_t>(id) - 1];
      if (!e.id.empty() && e.enabled && s->spec.on_menu) s->spec.on_menu(e.id);
    }
    return;
  }
  g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

// Takes ownership of `error` and frees it after copying the message. With a null error the text is
// `what` alone.
tq::Result<void> bus_error(const char* what, GError* error) {
  std::string text = std::string(what) + (error ? std::string(": ") + error->message : "");
  if (error) g_error_free(error);
  return tq::fail(text);
}

}  // namespace

// Defined here because the header only declares State, and the unique_ptr needs the complete type.
SniTray::SniTray() = default;

// Handles every stage that create() can stop at: no state, no connection, or only one object
// registered. Unregistering comes before the State is freed, because the handlers hold a pointer
// to it.
SniTray::~SniTray() {
  if (!state_ || !state_->bus) return;
  if (state_->item_id) g_dbus_connection_unregister_object(state_->bus, state_->item_id);
  if (state_->menu_id) g_dbus_connection_unregister_object(state_->bus, state_->menu_id);
  g_object_unref(state_->bus);
}

tq::Result<void> SniTray::create(TraySpec spec) {
  auto s = std::make_unique<State>();
  s->spec = std::move(spec);
  // Without an address GLib would try to launch a bus of its own for the display.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if ((!address || !*address) &&
      (!runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus")))
    return tq::fail("no session bus");
  GError* error = nullptr;
  // A blocking call that returns a reference to the connection, which the destructor gives back.
  s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!s->bus) return bus_error("no session bus", error);
  // From here on the destructor cleans up after any early return. Moving the unique_ptr leaves the
  // State where it is, so `st` stays valid as user data.
  state_ = std::move(s);
  State* st = state_.get();
  // Asks only whether the name is owned, with a limit of 5000 ms, so that a desktop without a tray
  // host gives a clear error before anything is exported.
  GVariant* owner = g_dbus_connection_call_sync(
      st->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (!owner) return bus_error("the session bus did not answer", error);
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  if (!has) return tq::fail("no StatusNotifierWatcher on the session bus");

  // There is no handler for setting properties, since the XML declares all of them as read-only.
  static const GDBusInterfaceVTable item_vtable = {item_call, item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {menu_call, menu_property, nullptr, {}};
  GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!item_info) return bus_error("tray interface", error);
  GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(kMenuXml, &error);
  if (!menu_info) {
    g_dbus_node_info_unref(item_info);
    return bus_error("menu interface", error);
  }
  st->item_id = g_dbus_connection_register_object(st->bus, kItemPath, item_info->interfaces[0],
                                                  &item_vtable, st, nullptr, &error);
  // Skipped when the first registration failed, because `error` is then already set and GLib
  // expects it to be null on entry.
  if (st->item_id)
    st->menu_id = g_dbus_connection_register_object(st->bus, kMenuPath, menu_info->interfaces[0],
                                                    &menu_vtable, st, nullptr, &error);
  // The registrations keep references of their own to the interface descriptions, so both nodes
  // can be released on success and on failure alike.
  g_dbus_node_info_unref(item_info);
  g_dbus_node_info_unref(menu_info);
  if (!st->item_id || !st->menu_id) return bus_error("could not export the tray icon", error);

  // Process 4242 gets org.kde.StatusNotifierItem-4242-1; the process id keeps two running programs
  // apart.
  st->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* got = g_dbus_connection_call_sync(
      st->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", st->name.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!got) return bus_error("could not take the tray icon's bus name", error);
  g_variant_unref(got);
  // Comes last, as the host may read the properties and the menu as soon as it learns the name.
  GVariant* registered = g_dbus_connection_call_sync(
      st->bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", st->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (!registered) return bus_error("the tray host refused the icon", error);
  g_variant_unref(registered);
  return {};
}

}  // namespace desktop::tray
