// The tray icon and its menu (Ayatana AppIndicator, a StatusNotifierItem
// with its menu exported over D-Bus).
//
// Hosts that speak StatusNotifierItem open the menu on the right button;
// AppIndicator offers no primary activation, so on most hosts the left
// button opens the menu too, and the middle button ("secondary activate")
// shows the window. Without a tray host or a session bus the icon simply
// does not appear and nothing fails; the window stays the way in.
//
// Created once on the GUI thread; the actions run there.
#pragma once

#include <functional>
#include <memory>

#include <gtk/gtk.h>

namespace korvel::shell {

struct TrayActions {
  std::function<void()> show_window;  // "Открыть Korvel"
  std::function<void()> open_folder;  // "Открыть папку"
  std::function<void()> open_web;     // "Диск в браузере"
  std::function<void()> quit;         // "Выйти из программы"
};

class Tray {
 public:
  explicit Tray(TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The menu as the tray shows it.
  GtkMenu* menu() const;

 private:
  struct Parts;
  TrayActions actions_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvel::shell
