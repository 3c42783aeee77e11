#include "platform/notifications.h"

#include <gio/gio.h>

#include <map>
#include <thread>

#include "platform/linux/gobject_ptr.h"

namespace korvel::platform {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// A service that takes longer than this to answer has its notice dropped.
constexpr int kCallTimeoutMs = 5000;
// The notices whose action can still be chosen; older ones are forgotten.
constexpr std::size_t kKeptActions = 64;

}  // namespace

// Everything below lives on the notifier's thread, which runs a main loop on
// a context of its own: the calls go out and the service's signals come in
// there, whether or not the program has a GTK main loop.
struct DesktopNotifications::Loop {
  std::function<void(const std::string&)> on_action;
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  GDBusConnection* bus = nullptr;           // notifier's thread only
  std::map<guint32, std::string> actions;  // notifier's thread only
  guint invoked = 0;
  guint closed = 0;

  ~Loop() {
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }

  void run() {
    g_main_context_push_thread_default(context);
    GErrorPtr error;
    // No session bus: the notices are dropped, nothing else changes.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (bus != nullptr && on_action) {
      invoked = g_dbus_connection_signal_subscribe(bus, kService, kService, "ActionInvoked", kPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_invoked, this, nullptr);
      closed = g_dbus_connection_signal_subscribe(bus, kService, kService, "NotificationClosed", kPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, &Loop::on_closed, this, nullptr);
    }
    g_main_loop_run(main_loop);
    if (bus != nullptr) {
      if (invoked != 0) g_dbus_connection_signal_unsubscribe(bus, invoked);
      if (closed != 0) g_dbus_connection_signal_unsubscribe(bus, closed);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }

  // What one Notify call remembers until its answer: the id it gets names
  // the action a click on it chooses.
  struct Call {
    Loop* loop;
    std::string action;
  };

  void notify(const DesktopNotice& notice) {
    if (bus == nullptr) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!notice.action.empty() && on_action) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Открыть");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("korvel"));
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", "Korvel", 0u, "korvel", notice.title.c_str(),
                                         notice.body.c_str(), &actions, &hints, -1);
    auto call = std::make_unique<Call>(Call{this, on_action ? notice.action : std::string()});
    g_dbus_connection_call(bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &Loop::on_answer, call.release());
  }

  static void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // No service, or one that refused: the notice is dropped.
    if (!reply || call->action.empty()) return;
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    auto& actions = call->loop->actions;
    actions[id] = call->action;
    if (actions.size() > kKeptActions) actions.erase(actions.begin());
  }

  static void on_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    auto found = loop->actions.find(id);
    if (found == loop->actions.end()) return;
    const std::string action = found->second;
    loop->actions.erase(found);
    loop->on_action(action);
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    loop->actions.erase(id);
  }
};

namespace {

struct Queued {
  DesktopNotifications::Loop* loop;
  DesktopNotice notice;
};

gboolean send_queued(gpointer data) {
  auto* queued = static_cast<Queued*>(data);
  queued->loop->notify(queued->notice);
  return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { std::unique_ptr<Queued> owned(static_cast<Queued*>(data)); }

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

DesktopNotifications::DesktopNotifications(std::function<void(const std::string& action)> on_action)
    : loop_(std::make_unique<Loop>()) {
  loop_->on_action = std::move(on_action);
  loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
}

DesktopNotifications::~DesktopNotifications() {
  g_main_context_invoke(loop_->context, quit_loop, loop_->main_loop);
  loop_->thread.join();
}

void DesktopNotifications::send(DesktopNotice notice) {
  auto queued = std::make_unique<Queued>(Queued{loop_.get(), std::move(notice)});
  g_main_context_invoke_full(loop_->context, G_PRIORITY_DEFAULT, send_queued, queued.release(), free_queued);
}

}  // namespace korvel::platform
