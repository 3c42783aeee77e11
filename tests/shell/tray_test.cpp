// The tray as a tray host sees it over D-Bus: the test stands in for the
// host (it owns org.kde.StatusNotifierWatcher on the private session bus),
// starts the shell in a process of its own, reads the item's menu through
// com.canonical.dbusmenu and clicks "Выйти из программы".
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "gui_test_support.h"

namespace korvel::testing {
namespace {

constexpr char kWatcherXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

struct Item {
  std::string bus_name;
  std::string path;
};

// The stand-in tray host: records the item that registers itself.
class Watcher {
 public:
  Watcher() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const char*, gpointer self) {
                                            static_cast<Watcher*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~Watcher() {
    if (owner_) g_bus_unown_name(owner_);
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
  }

  GDBusConnection* bus() const { return bus_; }
  bool owned() const { return owned_; }
  const std::vector<Item>& items() const { return items_; }

 private:
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Items name either their object path (on the caller's bus name) or a bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      static_cast<Watcher*>(self)->items_.push_back(item);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                          gpointer self) {
    std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : static_cast<Watcher*>(self)->items_) {
      g_variant_builder_add(&items, "s", item.bus_name.c_str());
    }
    return g_variant_builder_end(&items);
  }

  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Item> items_;
};

// A failed call fails the test unless `may_fail` (a call polled until it
// succeeds, whose waiting the caller checks).
GVariant* call_sync(GDBusConnection* bus, const Item& item, const char* interface, const char* method,
                    GVariant* parameters, const char* reply_type, bool may_fail = false) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), item.path.c_str(), interface, method,
                                                parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error) {
    if (!may_fail) ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::string property(GDBusConnection* bus, const Item& item, const char* name) {
  GVariant* reply = call_sync(bus, item, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

struct MenuEntry {
  int id = 0;
  std::string text;  // the label, or "—" for a separator
};

// The menu's entries; none while the program has not put its menu on the bus
// yet (it may register its item first).
std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const Item& menu) {
  GVariant* reply = call_sync(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", true);
  std::vector<MenuEntry> entries;
  if (!reply) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const char* type = nullptr;
    const char* label = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "visible", "b", &visible);
    if (visible) {
      entry.text = type && std::string(type) == "separator" ? "—" : (label ? label : "");
      entries.push_back(entry);
    }
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// The process that owns `bus_name`.
GPid owner_pid(GDBusConnection* bus, const std::string& bus_name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<GPid>(pid);
}

std::string test_app() { return std::string(std::getenv("KORVEL_BUILD_DIR")) + "/shell_test_app"; }

TEST(Tray, HostSeesTheTitleAndTheMenuInOrderAndQuitEndsTheProgramWithZero) {
  Watcher watcher;
  ASSERT_NE(watcher.bus(), nullptr) << "no session bus";
  ASSERT_TRUE(run_until([&] { return watcher.owned(); }));

  GError* error = nullptr;
  GSubprocess* app = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, test_app().c_str(), nullptr);
  ASSERT_NE(app, nullptr) << error->message;
  ChildExit exit;
  watch_exit(app, &exit);
  // A child left running after a failed check would keep the test's output
  // open and hold up the whole run.
  std::unique_ptr<GSubprocess, void (*)(GSubprocess*)> running(app, [](GSubprocess* child) {
    g_subprocess_force_exit(child);
    g_object_unref(child);
  });

  // Other tests' windows on the same bus may register items too; ours is the
  // one the child owns.
  GPid child = std::stoi(g_subprocess_get_identifier(app));
  std::optional<Item> ours;
  ASSERT_TRUE(run_until([&] {
    for (const auto& item : watcher.items()) {
      if (owner_pid(watcher.bus(), item.bus_name) == child) ours = item;
    }
    return ours.has_value() || exit.done;
  })) << "the item never registered";
  ASSERT_TRUE(ours.has_value()) << "the program ended early";
  const Item item = *ours;
  EXPECT_EQ(property(watcher.bus(), item, "Title"), "Korvel");
  EXPECT_EQ(property(watcher.bus(), item, "IconName"), "korvel");
  Item menu{item.bus_name, property(watcher.bus(), item, "Menu")};

  std::vector<MenuEntry> entries;
  ASSERT_TRUE(run_until([&] {
    entries = menu_layout(watcher.bus(), menu);
    return entries.size() >= 5;
  })) << "the menu never appeared in full";
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(entry.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Открыть Korvel", "Открыть папку", "Диск в браузере", "—",
                                             "Выйти из программы"}));
  ASSERT_EQ(entries.size(), 5u);

  // Sent without waiting for a reply: the program may end before it answers.
  g_dbus_connection_call(watcher.bus(), menu.bus_name.c_str(), menu.path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entries[4].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  ASSERT_TRUE(run_until([&] { return exit.done; })) << "still running after quit";
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

// Without a tray host, or without any session bus, the program still starts
// and shows its page (the child ends itself once the page has loaded).
TEST(Tray, ProgramRunsWithoutTrayHostOrSessionBus) {
  struct Case {
    const char* name;
    const char* bus_address;  // null: the test session's bus, which has no tray host
  };
  for (const Case& c : {Case{"no tray host", nullptr}, Case{"no session bus", "unix:path=/nonexistent/bus"}}) {
    SCOPED_TRACE(c.name);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    if (c.bus_address) g_subprocess_launcher_setenv(launcher, "DBUS_SESSION_BUS_ADDRESS", c.bus_address, TRUE);
    GError* error = nullptr;
    GSubprocess* app = g_subprocess_launcher_spawn(launcher, &error, test_app().c_str(), "--quit-loaded", nullptr);
    ASSERT_NE(app, nullptr) << error->message;
    ChildExit exit;
    watch_exit(app, &exit);
    ASSERT_TRUE(run_until([&] { return exit.done; }));
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    g_object_unref(app);
    g_object_unref(launcher);
  }
}

}  // namespace
}  // namespace korvel::testing
