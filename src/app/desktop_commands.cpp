// Opening the sync folder (or the folder of a path inside it) in the file manager and the drive's site in the
// browser.
#include "app/commands.h"
#include "common/product.h"
#include "engine/engine.h"
#include "platform/open.h"

namespace korvel::app {
namespace {

CommandResult done_or_text(const Result<void>& opened) {
  if (!opened.ok()) return fail(opened.error().text);
  return nlohmann::ordered_json(nullptr);
}

// `path` comes from the window or korvelctl: only a folder inside the sync
// folder is ever opened.
CommandResult open_folder(const Services& services, const std::optional<std::string>& path) {
  std::optional<std::string> folder = services.shared->personal().get_setting("folder");
  if (!folder) return fail(std::string("Папка не выбрана"));
  if (!path) return done_or_text(platform::open_path(*folder));
  auto shown = engine::folder_to_show(*folder, *path);
  if (!shown) return fail(shown.error());
  return done_or_text(platform::open_path(*shown));
}

CommandResult open_web(const Services& services, const std::optional<std::string>& page) {
  std::string server = services.shared->personal().get_setting("server").value_or(product::kDefaultServer);
  // A build that names no drive has no site to open before the first sign-in.
  if (server.empty()) return fail(std::string("Адрес диска не задан"));
  return done_or_text(platform::open_uri(web_address(server, page)));
}

}  // namespace

std::string web_address(const std::string& server, const std::optional<std::string>& page) {
  std::string rest = page.value_or("");
  std::size_t first_kept = rest.find_first_not_of('/');
  rest.erase(0, first_kept == std::string::npos ? rest.size() : first_kept);
  return server + "/" + rest;
}

void register_desktop_commands(CommandTable& table, const Services& services) {
  table.add({"open_folder", Run::Ordered, {{"path", ArgType::TextOrNull}},
             [services](const Args& args) { return open_folder(services, args.text_or_null("path")); }});
  table.add({"open_web", Run::Ordered, {{"page", ArgType::TextOrNull}},
             [services](const Args& args) { return open_web(services, args.text_or_null("page")); }});
}

}  // namespace korvel::app
