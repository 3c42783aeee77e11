// Helpers for tests that drive the real window: GTK set-up, running the main
// loop until something happens, and scripts run in the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <memory>

#include <gtest/gtest.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/shell.h"
#include "test_backend.h"

namespace korvel::testing {

// The GResource folder of the test pages (index.html with an inline and an
// external script, a style sheet, a PNG and an SVG image).
inline constexpr char kTestPages[] = "/ru/korvel/desktop/test-web";

// Points XDG_DATA_HOME at a new folder of this process's own and answers
// it. The page's storage lives under Korvel's data folder, and the window
// tests of one binary run side by side in processes that would otherwise
// share it (each writes its own tab). Called before init_gtk, since GLib
// reads the folder once.
std::filesystem::path use_own_data_home();

// Initialises GTK once per process; false when there is no display.
bool init_gtk();

// Runs the default main loop until `done` holds; false when `limit` passed
// first (a guard against hanging, not a measurement).
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// Runs `body` as an async function in the page (it may await) and answers
// its value as JSON; a thrown error is answered as {"thrown": message}. With
// a `world` name the script runs in that isolated world, which sees the DOM
// but is not bound by the page's content security policy.
nlohmann::json run_js(WebKitWebView* view, const std::string& body, const char* world = nullptr);

// Waits until the view has finished loading its page.
bool wait_for_load(WebKitWebView* view);

// The menu item labelled `label`, or null.
GtkMenuItem* find_menu_item(GtkMenu* menu, const std::string& label);

// Script text defining post(route, body), which POSTs JSON to the channel and
// answers {status, csp, body}.
extern const char kPostHelper[];

// How a child process ended, filled in by watch_exit on the main loop.
struct ChildExit {
  bool done = false;
  bool exited = false;  // by exit(), not by a signal
  int code = -1;
};
void watch_exit(GSubprocess* process, ChildExit* exit);

// A shell in this process, with the test backend and pages, its page loaded.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path data_home_;
  std::shared_ptr<TestBackend> backend_;
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace korvel::testing
