/*
 * Gives window tests a private data folder, a once-only GTK start, and run_until, which pumps the
 * GLib main loop until a condition holds. The script runner, the page-load wait and the child-exit
 * watch all rely on run_until: their asynchronous callbacks write into a struct the caller owns
 * and set its done flag, and the caller spins the loop until that flag is set. ShellTest's SetUp
 * keeps a fixed order: data folder, GTK, backend, shell, loaded page. TearDown destroys the shell
 * before it removes the folder.
 */
#include "gui_test_support.h"

#include <stdlib.h>

#include <optional>
#include <string>

namespace korvel::testing {

std::filesystem::path use_own_data_home() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must end in those six
  // characters and be writable, which std::string::data allows.
  std::string folder = (std::filesystem::temp_directory_path() / "korvel-shell-test-XXXXXX").string();
  // An empty path tells SetUp that the folder could not be made, and SetUp's assertion then stops
  // the test.
  if (::mkdtemp(folder.data()) == nullptr) return {};
  ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
  return folder;
}

bool init_gtk() {
  // A function-local static runs gtk_init_check only on the first call; later calls return the
  // cached answer, including false.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source so the blocking iteration below returns regularly.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool reached = false;
  while (!(reached = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Removing the tick stops it from firing in later, unrelated loop runs.
  g_source_remove(tick);
  return reached;
}

nlohmann::json run_js(WebKitWebView* view, const std::string& body, const char* world) {
  struct Outcome {
    bool done = false;
    nlohmann::json value;
  } outcome;
  // Length -1 reads body up to its terminating NUL; no arguments, source URI or cancellable are
  // passed.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error) {
          out->value = {{"thrown", error->message}};
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          // A null text from jsc_value_to_json is answered as JSON null.
          out->value = text ? nlohmann::json::parse(text) : nlohmann::json(nullptr);
          g_free(text);
          g_object_unref(value);
        }
        // done is set only after value is written, because run_until polls done.
        out->done = true;
      },
      &outcome);
  // A timeout is answered in the same {"thrown": …} shape as a script error.
  if (!run_until([&] { return outcome.done; })) return {{"thrown", "the script did not finish"}};
  return outcome.value;
}

bool wait_for_load(WebKitWebView* view) {
  return run_until([view] {
    // A URI is required as well as the end of loading, so the wait does not end before the first
    // load has begun.
    return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  });
}

GtkMenuItem* find_menu_item(GtkMenu* menu, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkMenuItem* found = nullptr;
  // The !found test stops the walk at the first matching label.
  for (GList* child = children; child && !found; child = child->next) {
    // Separators are menu items too, but they have no label to compare.
    if (!GTK_IS_MENU_ITEM(child->data) || GTK_IS_SEPARATOR_MENU_ITEM(child->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
    if (text && label == text) found = GTK_MENU_ITEM(child->data);
  }
  // This frees only the list; the children stay owned by the menu.
  g_list_free(children);
  return found;
}

void watch_exit(GSubprocess* process, ChildExit* exit) {
  g_subprocess_wait_async(
      process, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<ChildExit*>(data);
        GSubprocess* child = G_SUBPROCESS(source);
        // code stays -1 when the wait fails or the child died by a signal. done is set either way,
        // so waiting loops still end.
        if (g_subprocess_wait_finish(child, result, nullptr) && g_subprocess_get_if_exited(child)) {
          out->exited = true;
          out->code = g_subprocess_get_exit_status(child);
        }
        out->done = true;
      },
      exit);
}

void ShellTest::SetUp() {
  data_home_ = use_own_data_home();
  ASSERT_FALSE(data_home_.empty());
  ASSERT_TRUE(init_gtk()) << "no display";
  backend_ = std::make_shared<TestBackend>();
  shell_ = std::make_unique<shell::Shell>(backend_, shell::ShellOptions{.content_root = kTestPages});
  ASSERT_TRUE(wait_for_load(shell_->view()));
}

void ShellTest::TearDown() {
  // The shell goes first, so nothing still uses the data folder when it is removed.
  shell_.reset();
  std::error_code ignored;
  if (!data_home_.empty()) std::filesystem::remove_all(data_home_, ignored);
}

// post sends strings as they are and stringifies anything else; a response body that fails
// JSON.parse is answered as raw text.
const char kPostHelper[] = R"js(
  async function post(route, body, method = 'POST') {
    const init = { method };
    if (method === 'POST') init.body = typeof body === 'string' ? body : JSON.stringify(body);
    const response = await fetch('korvel://app/ipc/' + route, init);
    const text = await response.text();
    let parsed = null;
    try { parsed = JSON.parse(text); } catch (e) { parsed = text; }
    return { status: response.status, csp: response.headers.get('Content-Security-Policy'), body: parsed };
  }
)js";

}  // namespace korvel::testing
