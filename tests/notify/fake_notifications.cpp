#include "fake_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace korvel::notify::testing {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// Notify takes app name, replaced id, icon, title, body, actions, hints and timeout and answers an
// id; ActionInvoked is declared so that click can emit it.
constexpr char kInterface[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

}  // namespace

struct FakeNotifications::Loop {
  // A private context keeps the fake's bus traffic off the global default context: it is
  // dispatched only on the fake's own thread.
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<NotifyCall> calls;  // guarded by mu
  // Pre-incremented in on_call, so the first call gets id 1; the replaced-id argument is ignored,
  // so every call gets a new id.
  uint32_t last_id = 0;

  ~Loop() {
    // Only the reference is dropped here; ~FakeNotifications has already closed the connection,
    // because its body runs before loop_ is destroyed.
    if (bus != nullptr) g_object_unref(bus);
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // Any other method is answered with an error, so that a caller fails at once instead of
    // waiting for a reply.
    if (std::string(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "");
      return;
    }
    NotifyCall call;
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings borrow from `parameters` and are copied into `call` before this returns;
    // the actions iterator and the hints variant are owned here and released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints,
                  &timeout);
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    call.app_name = app;
    call.title = title;
    call.body = body;
    {
      std::lock_guard lock(loop->mu);
      // The id is assigned under the same lock as the append, so the ids in `calls` rise in list
      // order.
      call.id = ++loop->last_id;
      loop->calls.push_back(call);
    }
    loop->changed.notify_all();
    // The reply carries the recorded id, which is the id a test passes to click.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  }

  void run(std::promise<bool>& ready) {
    // Becoming thread-default before registering means the registered object's method calls are
    // dispatched on this thread's loop.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    bool owned = false;
    if (bus != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable{&Loop::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kName, 4u /* do not queue */),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    &error);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // With the do-not-queue flag any other reply means another process holds the name, and the
        // fake reports failure.
        owned = result == 1;  // the primary owner
        g_variant_unref(reply);
      }
    }
    if (error != nullptr) g_error_free(error);
    // The constructor unblocks here. A call arriving before g_main_loop_run waits on the context
    // and is handled once the loop runs.
    ready.set_value(owned);
    if (owned) g_main_loop_run(main_loop);
    g_main_context_pop_thread_default(context);
  }
};

FakeNotifications::FakeNotifications() : loop_(std::make_unique<Loop>()) {
  std::promise<bool> ready;
  auto owned = ready.get_future();
  // `ready` can be captured by reference because the constructor blocks in owned.get() until run
  // has set it, and run never touches it again.
  loop_->thread = std::thread([this, &ready] { loop_->run(ready); });
  // EXPECT rather than ASSERT: the object is still built when the name is not owned, so later
  // waits simply time out.
  EXPECT_TRUE(owned.get()) << "the fake could not own " << kName << " on the session bus";
}

FakeNotifications::~FakeNotifications() {
  g_main_context_invoke(
      loop_->context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_->main_loop);
  loop_->thread.join();
  // Closed only after join, so that no handler is running on the connection as it closes.
  if (loop_->bus != nullptr) g_dbus_connection_close_sync(loop_->bus, nullptr, nullptr);
}

std::vector<NotifyCall> FakeNotifications::wait_for(std::size_t count) {
  std::unique_lock lock(loop_->mu);
  // After 10 s this returns whatever has arrived, even fewer than `count`; callers check the size
  // themselves.
  loop_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return loop_->calls.size() >= count; });
  return loop_->calls;
}

std::vector<NotifyCall> FakeNotifications::calls() {
  std::lock_guard lock(loop_->mu);
  return loop_->calls;
}

void FakeNotifications::click(uint32_t id) {
  // A null destination broadcasts the signal; "default" is the action key that the receiver gets
  // with the id.
  g_dbus_connection_emit_signal(loop_->bus, nullptr, kPath, kName, "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  // Flushed so that the signal has left before the test starts polling for its effect.
  g_dbus_connection_flush_sync(loop_->bus, nullptr, nullptr);
}

}  // namespace korvel::notify::testing
