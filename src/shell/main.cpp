// The korvel program: the backend, then the window and the tray.
//
//   korvel               the desktop program (a second start shows the first
//                        one's window and exits)
//   korvel --headless    the backend alone, without GTK
//   korvel --automation  the window may be driven by WebKitWebDriver
//                        (then KORVEL_SCRIPTED_PICKS may name the file a pick
//                        takes its answer from, for tests)
//   korvel --quit        asks the running Korvel to end (the menu entry's
//                        «Выйти из программы» where there is no tray)
//   korvel --version     prints "Korvel {version}" and exits, touching
//                        nothing else (an update asks a new file this way
//                        before it puts the file in place)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/app.h"
#include "common/product.h"
#include "platform/memory.h"
#include "shell/shell.h"

namespace {

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

// The process simply ends: background threads are never joined and the
// databases close with the process.
[[noreturn]] void end_program(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  if (has_switch(argc, argv, "--version")) {
    std::cout << product::kName << ' ' << product::kVersion << '\n';
    return 0;
  }
  platform::use_one_memory_pool();
  if (has_switch(argc, argv, "--headless")) return app::run_headless();
  if (has_switch(argc, argv, "--quit")) return app::run_quit();

  // GTK's own options (--display, …) are taken out first, without opening the
  // display, so a second start that only asks the first to show itself never
  // touches it.
  g_set_prgname("korvel");
  g_set_application_name(product::kName);
  gtk_parse_args(&argc, &argv);
  shell::ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--automation") {
      options.automation = shell::Automation::Allowed;
      if (const char* picks = std::getenv("KORVEL_SCRIPTED_PICKS")) options.scripted_picks = picks;
    } else {
      std::cerr << "korvel: неизвестный параметр " << arg << '\n';
      return 2;
    }
  }

  auto started = app::start_backend({.quit_requests = app::QuitRequests::EndProcess});
  if (!started.ok()) {
    if (started.error().kind == app::StartError::AlreadyRunning) return 0;
    std::cerr << "запуск Korvel: " << started.error().text << '\n';
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "запуск Korvel: нет доступа к графическому окружению\n";
    end_program(1);
  }
  shell::Shell window_shell(std::move(started).value(), options);
  // A quit request from `korvel --quit`, or the session ending, arrives as
  // SIGTERM: it ends the program as «Выйти из программы» does.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer shell) -> gboolean {
        static_cast<shell::Shell*>(shell)->quit();
        return G_SOURCE_REMOVE;
      },
      &window_shell);
  end_program(window_shell.run());
}
