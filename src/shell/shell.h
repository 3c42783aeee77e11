// The desktop shell: the one window "main" with the page in a WebKit view,
// the korvel:// scheme that serves the embedded page and the command
// channel, and the tray.
//
// The page is served from korvel://app/ under a content security policy that
// lets it load only its own files and connect only to korvel://app/ipc/ (see
// channel.h for the protocol). Closing the window hides it; the tray, or a
// second start of Korvel, shows it again. WebKit keeps its data and caches
// under Korvel's own data and cache folders.
//
// Everything here runs on the GTK main thread, after gtk_init.
#pragma once

#include <memory>
#include <string>

#include "app/backend.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkMenu GtkMenu;
typedef struct _WebKitWebView WebKitWebView;

namespace korvel::shell {

// Where the program's own bundle keeps the page's build output.
inline constexpr char kEmbeddedPageRoot[] = "/ru/korvel/desktop/web";

enum class Automation { Off, Allowed };

struct ShellOptions {
  // Allowed: WebKitWebDriver may drive the window (tests only).
  Automation automation = Automation::Off;
  // With Allowed: the file whose JSON answers the next pick instead of the
  // chooser (see answer_scripted_pick); empty for the chooser always.
  std::string scripted_picks;
  // The GResource folder the page is served from; tests serve their own.
  std::string content_root = kEmbeddedPageRoot;
};

class Shell {
 public:
  // Builds the window (shown), the view with the page, and the tray.
  Shell(std::shared_ptr<Backend> backend, ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Brings the window back: out of the minimised state, shown, focused.
  void show_window();

  // Runs the main loop until quit(); returns the exit code.
  int run();
  void quit();

  GtkWindow* window() const;
  WebKitWebView* view() const;
  GtkMenu* tray_menu() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvel::shell
