/*
 * Shows the native file chooser and opens targets with the default program, returning each result
 * through a callback on the GUI thread. pick hands a heap PendingPick to the chooser's response
 * signal; the handler takes it back, builds the JSON answer and releases the dialog along with it.
 * open_target works on a detached thread and posts its result back through the main loop.
 * answer_scripted_pick stands in for the chooser with a one-use answer file.
 */
#include "shell/desktop.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/open.h"
#include "shell/glib_ptr.h"
#include "shell/main_loop.h"

namespace korvel::shell {
namespace {

struct PendingPick {
  GObjectPtr<GtkFileChooserNative> dialog;
  PickCount count;
  std::function<void(nlohmann::ordered_json)> done;
};

void on_pick_response(GtkNativeDialog*, int response, gpointer data) {
  // Owning the PendingPick here frees it, and the dialog reference it holds, once done has run.
  std::unique_ptr<PendingPick> pending(static_cast<PendingPick*>(data));
  nlohmann::ordered_json chosen = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(pending->dialog.get()));
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (GSList* item = files; item; item = item->next) paths.push_back(static_cast<const char*>(item->data));
    g_slist_free_full(files, g_free);
    // With PickCount::Several the answer is always an array, empty when no path came back; with
    // One it is the first path, or null.
    if (pending->count == PickCount::Several) {
      chosen = paths;
    } else if (!paths.empty()) {
      chosen = paths.front();
    }
  }
  pending->done(std::move(chosen));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

void pick(GtkWindow* parent, const PickRequest& request, std::function<void(nlohmann::ordered_json)> done) {
  GtkFileChooserAction action =
      request.what == PickWhat::Folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto pending = std::make_unique<PendingPick>();
  pending->dialog.reset(gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr));
  pending->count = request.count;
  pending->done = std::move(done);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, request.count == PickCount::Several);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog.get()), TRUE);
  GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(pending->dialog.get());
  g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pending.release());
  gtk_native_dialog_show(dialog);
}

bool answer_scripted_pick(const std::string& answer, std::function<void(nlohmann::ordered_json)>& done) {
  // Opened in binary so the JSON text is read byte for byte.
  std::ifstream file(answer, std::ios::binary);
  if (!file) return false;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  std::error_code ignored;
  // Removed before parsing, so even an answer that fails to parse serves a single pick; a removal
  // error is ignored.
  std::filesystem::remove(answer, ignored);
  auto chosen = nlohmann::ordered_json::parse(text, nullptr, false);
  done(chosen.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(chosen));
  return true;
}

bool is_web_address(std::string_view target) {
  return starts_with_ignoring_case(target, "https://") || starts_with_ignoring_case(target, "http://");
}

void open_target(std::string target, std::function<void(Result<void>)> done) {
  // Starting the default program can wait on D-Bus; the window must not.
  std::thread([target = std::move(target), done = std::move(done)]() mutable {
    Result<void> opened;
    if (is_web_address(target)) {
      opened = platform::open_uri(target);
    } else if (std::filesystem::path(target).is_absolute()) {
      opened = platform::open_path(target);
    } else {
      opened = TextError{"Не удалось открыть: " + target};
    }
    post_to_main_loop([opened = std::move(opened), done = std::move(done)]() { done(opened); });
  }).detach();
}

}  // namespace korvel::shell
