// The shell with the tests' backend and pages, as a process of its own.
//   shell_test_app                 runs until "Выйти из программы"
//   shell_test_app --quit-loaded   ends with 0 once the page has loaded
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui_test_support.h"
#include "shell/shell.h"
#include "test_backend.h"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 3;
  bool quit_when_loaded = argc > 1 && std::string_view(argv[1]) == "--quit-loaded";
  auto backend = std::make_shared<korvel::testing::TestBackend>();
  korvel::shell::Shell shell(backend, korvel::shell::ShellOptions{.content_root = korvel::testing::kTestPages});
  if (quit_when_loaded) {
    g_signal_connect(shell.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<korvel::shell::Shell*>(data)->quit();
                     }),
                     &shell);
  }
  int code = shell.run();
  std::fflush(nullptr);
  std::_Exit(code);
}
