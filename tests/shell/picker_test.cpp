// The picker as the page calls it: the shell call "pick" shows the desktop's
// file chooser over the window and answers what the user chose. Without a
// desktop portal GTK shows its own chooser dialog, which the test drives.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_test_support.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Scans every top-level window and keeps the last visible file chooser dialog. Hidden dialogs are
// skipped, so once GTK hides a dialog after its response, this answers null.
GtkWindow* shown_chooser() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

// Copies the chooser's selected file names into strings, then frees the GLib list together with
// its strings.
std::vector<std::string> selected(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item; item = item->next) paths.emplace_back(static_cast<const char*>(item->data));
  g_slist_free_full(files, g_free);
  return paths;
}

class PickerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check stops the
    // derived SetUp as well.
    if (HasFatalFailure()) return;
    std::string pattern = (fs::temp_directory_path() / "korvel-picker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The tree holds a.txt, a folder Документы, and a folder два with x.txt and y.txt; the cases
    // below choose from it.
    fs::create_directory(dir_ / "Документы");
    std::ofstream(dir_ / "a.txt") << "a";
    fs::create_directory(dir_ / "два");
    std::ofstream(dir_ / "два" / "x.txt") << "x";
    std::ofstream(dir_ / "два" / "y.txt") << "y";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    ShellTest::TearDown();
  }

  // Starts the page's pick call and waits for the chooser to appear.
  GtkWindow* start_pick(const json& args) {
    // post's promise is kept on window rather than awaited, so run_js returns while the pick is
    // still waiting on the chooser; answer() awaits it later.
    json started = run_js(shell_->view(), std::string(kPostHelper) + "window.picked = post('shell', {call: 'pick', args: " +
                                              args.dump() + "}); return true;");
    EXPECT_EQ(started, true);
    GtkWindow* chooser = nullptr;
    // The assignment inside the lambda leaves the window it found in chooser.
    EXPECT_TRUE(run_until([&] { return (chooser = shown_chooser()) != nullptr; }));
    return chooser;
  }

  // Selects `names` in the chooser and waits until it shows them chosen (a
  // selection waits for the folder to load in the background). Several
  // names are chosen with "select all" in their own folder, since selecting
  // a file by name replaces the selection.
  void choose(GtkWindow* chooser, const std::vector<std::string>& names) {
    auto* files = GTK_FILE_CHOOSER(chooser);
    std::vector<std::string> wanted;
    for (const auto& name : names) wanted.push_back((dir_ / name).string());
    // Sorted so it can be compared with the sorted selection below.
    std::sort(wanted.begin(), wanted.end());
    if (wanted.size() == 1) {
      gtk_file_chooser_select_filename(files, wanted.front().c_str());
    } else {
      // After sorting, the first name's folder stands for all of them, so several names must share
      // one folder, as x.txt and y.txt under два do.
      const std::string folder = fs::path(wanted.front()).parent_path().string();
      gtk_file_chooser_set_current_folder(files, folder.c_str());
      // The chooser loads a folder in the background, so this waits until it reports the new
      // folder as current.
      EXPECT_TRUE(run_until([&] {
        g_autofree char* now = gtk_file_chooser_get_current_folder(files);
        return now && folder == now;
      }));
    }
    EXPECT_TRUE(run_until([&] {
      // Select all is repeated on each pass because the folder's files may still be arriving when
      // it runs; a single name is selected once and the loop only waits for it.
      if (wanted.size() > 1) gtk_file_chooser_select_all(files);
      auto now = selected(files);
      std::sort(now.begin(), now.end());
      return now == wanted;
    }));
  }

  // Awaits the stored promise and answers only the response body, without status or policy.
  json answer() { return run_js(shell_->view(), "const a = await window.picked; return a.body;"); }

  fs::path dir_;
};

TEST_F(PickerTest, AnswersWhatWasChosenWithTheRequestedTitleAndKind) {
  struct Case {
    const char* name;
    json args;
    GtkFileChooserAction action;
    bool multiple;
    std::vector<std::string> choose;
    json result;  // with "DIR" standing for the test folder
  };
  const Case cases[] = {
      {"one file", {{"title", "Выберите файл"}}, GTK_FILE_CHOOSER_ACTION_OPEN, false, {"a.txt"}, "DIR/a.txt"},
      {"several files",
       {{"title", "Выберите файлы"}, {"multiple", true}},
       GTK_FILE_CHOOSER_ACTION_OPEN,
       true,
       {"два/x.txt", "два/y.txt"},
       {"DIR/два/x.txt", "DIR/два/y.txt"}},
      {"a folder",
       {{"title", "Выберите папку"}, {"directory", true}},
       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
       false,
       {"Документы"},
       "DIR/Документы"},
  };
  // Replaces the three-character prefix DIR with the test folder: for "DIR/a.txt", substr(3) keeps
  // "/a.txt", which is appended to dir_. An array is mapped item by item.
  auto with_dir = [&](json value) {
    if (value.is_string()) {
      auto text = value.get<std::string>();
      return json(dir_.string() + text.substr(3));
    }
    json out = json::array();
    for (auto& item : value) out.push_back(dir_.string() + item.get<std::string>().substr(3));
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkWindow* chooser = start_pick(c.args);
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_window_get_title(chooser), c.args["title"].get<std::string>());
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), c.action);
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)), c.multiple);
    EXPECT_TRUE(gtk_window_get_modal(chooser));
    EXPECT_EQ(gtk_window_get_transient_for(chooser), shell_->window());
    choose(chooser, c.choose);
    // Accepting hands the current selection to the shell, which answers the page's pending call.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    json body = answer();
    EXPECT_EQ(body, json({{"ok", true}, {"result", with_dir(c.result)}})) << body.dump();
    // Waiting for the dialog to hide keeps shown_chooser in the next case from finding this one.
    EXPECT_TRUE(run_until([] { return shown_chooser() == nullptr; }));
  }
}

TEST_F(PickerTest, ClosingTheChooserWithoutAChoiceAnswersNull) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "several" : "one");
    GtkWindow* chooser = start_pick({{"title", "Выберите файл"}, {"multiple", multiple}});
    ASSERT_NE(chooser, nullptr);
    // A file is selected before cancelling, so the null answer shows that cancelling discards a
    // selection.
    choose(chooser, {"a.txt"});
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(answer(), json({{"ok", true}, {"result", nullptr}}));
  }
}

}  // namespace
}  // namespace korvel::testing
