#include "shell/shell.h"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "common/product.h"
#include "platform/dirs.h"
#include "shell/channel.h"
#include "shell/content.h"
#include "shell/desktop.h"
#include "shell/glib_ptr.h"
#include "shell/main_loop.h"
#include "shell/tray.h"

namespace korvel::shell {
namespace {

constexpr char kScheme[] = "korvel";
constexpr std::string_view kOrigin = "korvel://app";
constexpr std::string_view kAppPrefix = "korvel://app/";
constexpr char kStartPage[] = "korvel://app/index.html";
constexpr int kWidth = 440;
constexpr int kHeight = 680;
constexpr int kMinWidth = 380;
constexpr int kMinHeight = 560;

// Answers every korvel:// request: the channel under /ipc/, the page's
// files elsewhere. Shared with WebKit's scheme registration, which may
// outlive the shell by a little.
struct Router {
  std::string content_root;
  std::unique_ptr<Channel> channel;

  void handle(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    GCharPtr path(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
    if (!uri.starts_with(kAppPrefix) || !path) {
      respond_json(request, 404, nullptr);
      return;
    }
    std::string_view route(path.get());
    // For example "/ipc/call" becomes route "call" once the five characters of "/ipc/" are
    // dropped.
    if (route.starts_with("/ipc/")) {
      // channel is null once the shell has reset it, so requests that reach a Router still held by
      // WebKit are refused with 403.
      if (!from_own_page(request) || !channel) {
        respond_json(request, 403, nullptr);
        return;
      }
      channel->handle(request, route.substr(5));
      return;
    }
    while (route.starts_with('/')) route.remove_prefix(1);
    std::string file = route.empty() ? "index.html" : std::string(route);
    if (GBytesPtr body = find_resource(content_root, file)) {
      respond(request, 200, content_type_for(file), body.get());
    } else {
      // Even an empty 404 passes through respond and so carries the policy header.
      GBytesPtr missing(g_bytes_new_static("", 0));
      respond(request, 404, "text/plain", missing.get());
    }
  }

  // A request that names its origin must come from the page itself.
  static bool from_own_page(WebKitURISchemeRequest* request) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return !origin || kOrigin == origin;
  }
};

GObjectPtr<WebKitWebsiteDataManager> make_data_manager() {
  Result<std::filesystem::path> data = platform::data_dir();
  // Without a data directory the view keeps nothing on disk.
  if (!data.ok()) return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new_ephemeral());
  // The cache goes under the user cache directory and the product id, and the data under the
  // program's data directory, each in a "webkit" folder.
  std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / product::kAppId / "webkit";
  std::string data_dir = (data.value() / "webkit").string();
  return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

// Only the page itself is shown in the window; web addresses open in the
// browser and everything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && std::string_view(uri).starts_with(kAppPrefix)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The result of opening is dropped, and a target that is neither the page nor an http(s) address
  // is simply ignored.
  if (is_web_address(uri)) open_target(uri, [](Result<void>) {});
  return TRUE;
}

GList* window_icons() {
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    std::string path = std::string(kEmbeddedIconRoot) + "/korvel-" + std::to_string(size) + ".png";
    // Sizes missing from the bundle are skipped, so the list may be shorter or empty.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, pixbuf);
  }
  return icons;
}

}  // namespace

struct Shell::Parts {
  std::shared_ptr<Backend> backend;
  GtkWidget* window = nullptr;  // owned: destroyed with the shell
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  std::shared_ptr<Router> router;
  std::unique_ptr<Tray> tray;
  // Lets run skip the main loop when quit came first.
  bool quit_requested = false;
  // Lets a show request from another thread find the shell, or find it gone.
  std::shared_ptr<Shell*> self;
};

Shell::Shell(std::shared_ptr<Backend> backend, ShellOptions options) : parts_(std::make_unique<Parts>()) {
  register_embedded_resources();
  parts_->backend = std::move(backend);
  bool automation = options.automation == Automation::Allowed;

  GObjectPtr<WebKitWebsiteDataManager> data_manager = make_data_manager();
  parts_->context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  WebKitWebContext* context = parts_->context.get();
  webkit_web_context_set_automation_allowed(context, automation);
  parts_->router = std::make_shared<Router>();
  parts_->router->content_root = options.content_root;
  // WebKit gets a heap copy of the shared pointer and deletes it through the destroy notify, so
  // the Router lives until both the shell and the registration have let go.
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) { (*static_cast<std::shared_ptr<Router>*>(data))->handle(request); },
      std::make_unique<std::shared_ptr<Router>>(parts_->router).release(),
      +[](gpointer data) { std::unique_ptr<std::shared_ptr<Router>>(static_cast<std::shared_ptr<Router>*>(data)); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Developer tools, clipboard access from scripts and console echo to stdout are all turned off.
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
  parts_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_signal_connect(parts_->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  if (automation) {
    // WebKitWebDriver's session drives this very view rather than a new one.
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, product::kName);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // Each view that the session asks to create is answered with the one view
                       // this window already shows.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) { return view; }),
                                        view);
                     }),
                     parts_->view);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  parts_->window = window;
  gtk_widget_set_name(window, "main");
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_title(GTK_WINDOW(window), product::kName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinWidth;
  minimum.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GList* icons = window_icons();
  gtk_window_set_icon_list(GTK_WINDOW(window), icons);
  // The list and its pixbuf references are released once the window has been given the list.
  g_list_free_full(icons, g_object_unref);
  // Closing only hides the window; the program lives on in the tray.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(parts_->view));

  // Created after the window, since the channel keeps it as the chooser's parent; the scripted
  // picks are passed only when automation is allowed.
  parts_->router->channel = std::make_unique<Channel>(
      parts_->backend, GTK_WINDOW(window), automation ? options.scripted_picks : std::string());
  webkit_web_view_load_uri(parts_->view, kStartPage);
  gtk_widget_show_all(window);

  // The folder and web actions capture the backend by reference; the tray is reset in the
  // destructor body, before parts_ releases the backend.
  Backend& backend_ref = *parts_->backend;
  parts_->tray = std::make_unique<Tray>(TrayActions{
      .show_window = [this] { show_window(); },
      .open_folder = [&backend_ref] { backend_ref.call("open_folder", nlohmann::ordered_json::object(), [](CommandResult) {}); },
      .open_web = [&backend_ref] { backend_ref.call("open_web", {{"page", nullptr}}, [](CommandResult) {}); },
      .quit = [this] { quit(); },
  });

  // parts_ holds the only owner of self, so once it is destroyed the weak pointers below lock to
  // nothing.
  parts_->self = std::make_shared<Shell*>(this);
  // The show request may arrive on any thread, so it is only posted here; the window is shown on
  // the GUI thread, and only if the shell still exists.
  parts_->backend->on_show_request([weak = std::weak_ptr<Shell*>(parts_->self)] {
    post_to_main_loop([weak] {
      if (auto shell = weak.lock()) (*shell)->show_window();
    });
  });
}

Shell::~Shell() {
  // Replaced first so that no new show is posted into a shell that is being torn down.
  parts_->backend->on_show_request([] {});
  parts_->tray.reset();
  // The channel goes before the window it uses as the chooser's parent; releasing it also releases
  // the event feed, which answers any held poll.
  parts_->router->channel.reset();
  gtk_widget_destroy(parts_->window);
}

void Shell::show_window() {
  GtkWindow* window = GTK_WINDOW(parts_->window);
  // Deiconifying, showing and presenting, in that order, bring back a window that was minimised or
  // hidden by closing; the view then takes keyboard focus.
  gtk_window_deiconify(window);
  gtk_widget_show(parts_->window);
  gtk_window_present(window);
  gtk_widget_grab_focus(GTK_WIDGET(parts_->view));
}

int Shell::run() {
  // A quit requested before run keeps the main loop from starting; the result is always 0.
  if (!parts_->quit_requested) gtk_main();
  return 0;
}

void Shell::quit() {
  parts_->quit_requested = true;
  // gtk_main_quit is called only while a main loop runs; otherwise the flag alone keeps run from
  // starting one.
  if (gtk_main_level() > 0) gtk_main_quit();
}

GtkWindow* Shell::window() const { return GTK_WINDOW(parts_->window); }
WebKitWebView* Shell::view() const { return parts_->view; }
GtkMenu* Shell::tray_menu() const { return parts_->tray->menu(); }

}  // namespace korvel::shell
