// The window: closing hides it, the tray's "Открыть Korvel" and a show
// request from another start bring the same window back.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "gui_test_support.h"

namespace korvel::testing {
namespace {

// Adds two helpers to the shell fixture: a visibility check, and a close step that waits until the
// window is really hidden, so the next step starts from a settled state.
class WindowTest : public ShellTest {
 protected:
  bool visible() { return gtk_widget_get_visible(GTK_WIDGET(shell_->window())); }

  void close_window() {
    gtk_window_close(shell_->window());
    // The hide is seen by polling while the main loop runs, not checked straight after the call.
    ASSERT_TRUE(run_until([&] { return !visible(); }));
  }
};

TEST_F(WindowTest, StartsShownWithItsTitleAndSize) {
  GtkWindow* window = shell_->window();
  EXPECT_TRUE(visible());
  EXPECT_STREQ(gtk_window_get_title(window), "Korvel");
  EXPECT_STREQ(gtk_window_get_role(window), "main");
  EXPECT_TRUE(gtk_window_get_resizable(window));
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 440);
  EXPECT_EQ(height, 680);
  // Smaller than the minimum is not granted.
  gtk_window_resize(window, 100, 100);
  // A predicate that never holds just runs the main loop for the whole second, which gives the
  // resize request time to be answered before the size is read.
  run_until([] { return false; }, std::chrono::seconds(1));
  gtk_window_get_size(window, &width, &height);
  // The request asked for 100 by 100; the window must come back no smaller than 380 by 560.
  EXPECT_GE(width, 380);
  EXPECT_GE(height, 560);
}

TEST_F(WindowTest, ClosingHidesAndTheTrayItemShowsTheSameWindowWithItsPage) {
  GtkWindow* window = shell_->window();
  // Puts page state in place before closing, so the reopened window can be checked for it.
  ASSERT_EQ(run_js(shell_->view(), "localStorage.setItem('korvel-tab', 'backup'); return true;"), true);
  close_window();

  GtkMenuItem* open = find_menu_item(shell_->tray_menu(), "Открыть Korvel");
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(open);
  EXPECT_TRUE(run_until([&] { return visible(); }));
  // The pointer is the same one as before closing, so the window was shown again, not built anew.
  EXPECT_EQ(shell_->window(), window);
  EXPECT_EQ(run_js(shell_->view(), "return localStorage.getItem('korvel-tab');"), "backup");
}

TEST_F(WindowTest, AShowRequestFromAnotherThreadShowsTheWindow) {
  close_window();
  // The show request comes through the backend rather than GTK calls, so visibility is polled
  // while the main loop runs.
  backend_->request_show();
  EXPECT_TRUE(run_until([&] { return visible(); }));
}

TEST_F(WindowTest, TrayItemsCallTheirCommands) {
  gtk_menu_item_activate(find_menu_item(shell_->tray_menu(), "Открыть папку"));
  gtk_menu_item_activate(find_menu_item(shell_->tray_menu(), "Диск в браузере"));
  // The commands may arrive later, so the test waits for their count before it compares the names
  // and their order.
  EXPECT_TRUE(run_until([&] { return backend_->commands_run().size() == 2; }));
  EXPECT_EQ(backend_->commands_run(), (std::vector<std::string>{"open_folder", "open_web"}));
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// The page's local storage (its selected tab) outlives the window and is
// kept under Korvel's own data folder.
TEST(PageStorage, TabIsKeptAcrossStartsInKorvelsDataFolder) {
  // Points the data folder at a place of the test's own, so the storage written here can be found
  // and removed afterwards.
  const std::filesystem::path data_home = use_own_data_home();
  ASSERT_FALSE(data_home.empty());
  ASSERT_TRUE(init_gtk());
  auto backend = std::make_shared<TestBackend>();
  auto options = shell::ShellOptions{.content_root = kTestPages};
  auto first = std::make_unique<shell::Shell>(backend, options);
  ASSERT_TRUE(wait_for_load(first->view()));
  ASSERT_EQ(run_js(first->view(), "localStorage.setItem('korvel-tab', 'safe'); return true;"), true);
  // The first shell is destroyed before the second is built, and two seconds of main loop pass in
  // between, so what the first one stored has time to be written before the second one reads it.
  first.reset();
  run_until([] { return false; }, std::chrono::seconds(2));

  auto second = std::make_unique<shell::Shell>(backend, options);
  ASSERT_TRUE(wait_for_load(second->view()));
  EXPECT_EQ(run_js(second->view(), "return localStorage.getItem('korvel-tab');"), "safe");
  // The storage is expected under the data home, in a folder named by the application id.
  std::filesystem::path webkit_data = data_home / "ru.korvel.desktop/webkit";
  EXPECT_TRUE(std::filesystem::is_directory(webkit_data)) << webkit_data;
  second.reset();
  // Cleanup errors are ignored, so a leftover folder does not fail a test that otherwise passed.
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
}

}  // namespace
}  // namespace korvel::testing
