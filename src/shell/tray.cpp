#include "shell/tray.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "common/product.h"
#include "shell/content.h"
#include "shell/glib_ptr.h"

namespace korvel::shell {
namespace {

constexpr char kIconName[] = "korvel";
constexpr std::array<int, 7> kIconSizes{16, 24, 32, 48, 64, 128, 256};

// Writes the file only when it does not already hold `data`: after the
// first start the theme is in place, and rewriting it would cost a sync to
// disk per icon on every start.
void write_if_changed(const std::filesystem::path& file, const char* data, gsize length) {
  gchar* read = nullptr;
  gsize held_length = 0;
  const bool readable = g_file_get_contents(file.c_str(), &read, &held_length, nullptr);
  GCharPtr held(read);
  if (!readable || held_length != length || std::memcmp(held.get(), data, length) != 0) g_file_set_contents(file.c_str(), data, static_cast<gssize>(length), nullptr);
}

// Tray hosts load the icon by name in their own process, so the embedded
// icons are written out as a small icon theme under the user's cache folder
// (never the sync or data folder) and the item names that folder. An
// installed icon of the same name in the user's theme works as well.
std::string write_icon_theme() {
  std::filesystem::path root = std::filesystem::path(g_get_user_cache_dir()) / product::kAppId / "icons";
  for (int size : kIconSizes) {
    std::string name = "korvel-" + std::to_string(size) + ".png";
    GBytesPtr png = find_resource(kEmbeddedIconRoot, name);
    if (!png) continue;
    std::string dimension = std::to_string(size) + "x" + std::to_string(size);
    std::filesystem::path apps = root / "hicolor" / dimension / "apps";
    std::error_code ignored;
    std::filesystem::create_directories(apps, ignored);
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(png.get(), &length));
    write_if_changed(apps / "korvel.png", data, length);
    if (size == 64) write_if_changed(root / "korvel.png", data, length);
  }
  return root.string();
}

GtkWidget* add_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect_swapped(item, "activate", G_CALLBACK(+[](gpointer data) {
                             (*static_cast<std::function<void()>*>(data))();
                           }),
                           action);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

struct Tray::Parts {
  // The session bus, connected before the indicator exists: the indicator
  // looks for the tray host as soon as it is shown, and the library then
  // needs the bus connection it asks for in the background; a connection
  // still under way left the item unregistered for good.
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;
};

Tray::Tray(TrayActions actions) : actions_(std::move(actions)), parts_(std::make_unique<Parts>()) {
  GtkWidget* menu = gtk_menu_new();
  parts_->menu.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  GtkWidget* open = add_item(menu, "Открыть Korvel", &actions_.show_window);
  add_item(menu, "Открыть папку", &actions_.open_folder);
  add_item(menu, "Диск в браузере", &actions_.open_web);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "Выйти из программы", &actions_.quit);
  gtk_widget_show_all(menu);

  std::string theme_path = write_icon_theme();
  // Without a session bus the program runs on without a tray item.
  parts_->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  parts_->indicator.reset(app_indicator_new(kIconName, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  AppIndicator* indicator = parts_->indicator.get();
  app_indicator_set_icon_theme_path(indicator, theme_path.c_str());
  app_indicator_set_icon_full(indicator, kIconName, product::kName);
  app_indicator_set_title(indicator, product::kName);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (parts_->indicator) app_indicator_set_status(parts_->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  parts_->indicator.reset();
  if (parts_->menu) gtk_widget_destroy(parts_->menu.get());
}

GtkMenu* Tray::menu() const { return GTK_MENU(parts_->menu.get()); }

}  // namespace korvel::shell
