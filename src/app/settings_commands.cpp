// The user's settings in one place: starting with the computer,
// notifications, the bandwidth limits and the proxy, and saving the
// diagnostic log. Every value is checked before anything is changed, so a
// refused call leaves all settings as they were.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/commands.h"
#include "app/settings_keys.h"
#include "platform/autostart.h"
#include "platform/program.h"

namespace korvel::app {
namespace {

namespace keys = settings_keys;
using Json = nlohmann::ordered_json;

// One snapshot of every user setting, used both for what is stored and for what a call asks for.
// `stored` falls back to these same defaults: notifications on, no limits and the system proxy.
struct Settings {
  bool autostart = false;
  bool notifications = true;
  int64_t upload_limit = 0;
  int64_t download_limit = 0;
  std::string proxy = "system";
  std::string proxy_address;
  std::string proxy_login;
};

// Autostart is read from the platform's own entry, not the database; the rest comes from `config`
// keys. Notifications count as off only for the exact text "0", so "false" or "no" still reads as
// on.
Settings stored(store::Database& personal) {
  Settings s;
  s.autostart = platform::autostart_enabled();
  s.notifications = personal.get_setting(keys::kNotifications).value_or("1") != "0";
  s.upload_limit = keys::stored_limit(personal, keys::kUploadLimit);
  s.download_limit = keys::stored_limit(personal, keys::kDownloadLimit);
  s.proxy = personal.get_setting(keys::kProxy).value_or("system");
  s.proxy_address = personal.get_setting(keys::kProxyAddress).value_or("");
  s.proxy_login = personal.get_setting(keys::kProxyLogin).value_or("");
  return s;
}

// Tells only whether a proxy password is kept, never the password itself. A missing store, a
// failed read and an absent entry all answer false.
bool password_stored(platform::CredentialStore* store) {
  if (store == nullptr) return false;
  auto password = store->read();
  return password.ok() && password->has_value();
}

// The refusal text for a keyring step: a fixed message when no keyring answers at all, otherwise a
// prefix followed by the store's own text.
std::string keyring_text(const platform::CredentialError& error) {
  if (error.kind == platform::CredentialError::Kind::Unavailable) return "Системное хранилище паролей недоступно";
  return "Не удалось сохранить пароль прокси-сервера: " + error.text;
}

// Strips only spaces and tabs, at both ends; newlines stay. "  a b \t" gives "a b". A text of only
// blanks returns early with the empty text, so the substr below never runs with npos.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "host:port" or "scheme://host:port" (http, https, socks4, socks4a, socks5,
// socks5h), the port 1–65535; answers it with its scheme, "http" when none
// was given. A login or path inside the address is refused: the login has
// its own field and the password belongs in the keyring.
std::optional<std::string> proxy_address(const std::string& typed) {
  std::string text = trimmed(typed);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::string scheme = "http";
  if (const size_t at = text.find("://"); at != std::string::npos) {
    scheme = text.substr(0, at);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    text = text.substr(at + 3);
  }
  static const std::string schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes)) return std::nullopt;
  // The last colon splits host from port, so "[::1]:8080" keeps its inner colons in the host. No
  // colon at all, or a colon first (an empty host), is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // colon > 0 leaves the host non-empty, so front and back are safe to read. A bracketed host is
  // taken as it stands. Any other host may hold only letters, digits, '.', '-' and '_', which
  // refuses '@' and '/' and so any login or path.
  const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
  const bool host_ok = bracketed || std::all_of(host.begin(), host.end(), [](unsigned char c) {
                         return std::isalnum(c) || c == '.' || c == '-' || c == '_';
                       });
  int number = 0;
  // from_chars must consume the whole port. "3128x" stops early and is refused, as are an empty
  // port, "-1", "0" and "65536". "08080" parses as 8080 and is answered as typed.
  const auto [end, rc] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!host_ok || rc != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
    return std::nullopt;
  return scheme + "://" + host + ":" + port;
}

// The shape that both `settings_state` and `settings_set` answer with. It holds no password, only
// whether one is kept.
Json settings_json(const Settings& s, bool password_set) {
  Json out;
  out["autostart"] = s.autostart;
  out["notifications"] = s.notifications;
  out["upload_limit"] = s.upload_limit;
  out["download_limit"] = s.download_limit;
  out["proxy"] = s.proxy;
  out["proxy_address"] = s.proxy_address;
  out["proxy_login"] = s.proxy_login;
  out["proxy_password_set"] = password_set;
  return out;
}

// The settings a call asks for, or the text that refuses it.
Result<Settings> requested(const Args& args) {
  // Nothing is stored here, so every refusal below leaves the settings untouched. The checks run
  // in field order, and the first one that fails decides the text.
  Settings s;
  s.autostart = args.boolean("autostart");
  s.notifications = args.boolean("notifications");
  s.upload_limit = args.integer("upload_limit");
  s.download_limit = args.integer("download_limit");
  // Limits are in KiB/s and 0 means none: 1000000 passes, while 1000001 and -1 are refused.
  for (int64_t limit : {s.upload_limit, s.download_limit}) {
    if (limit < 0 || limit > keys::kMaxLimit)
      return TextError{"Ограничение скорости — целое число КиБ/с от 0 до 1000000 (0 — без ограничения)"};
  }
  s.proxy = args.text("proxy");
  if (s.proxy != "system" && s.proxy != "none" && s.proxy != "manual")
    return TextError{"Прокси-сервер: выберите «Системный», «Без прокси» или «Вручную»"};
  s.proxy_login = trimmed(args.text("proxy_login"));
  // Only a manual proxy's address is checked and normalized. With "system" or "none", whatever was
  // typed is kept, trimmed only, and stored as it is.
  if (s.proxy == "manual") {
    auto address = proxy_address(args.text("proxy_address"));
    if (!address) return TextError{"Адрес прокси-сервера должен иметь вид хост:порт, например proxy.local:3128"};
    s.proxy_address = *address;
  } else {
    s.proxy_address = trimmed(args.text("proxy_address"));
  }
  // Null leaves the keyring as it is, and an empty text drops the password. A non-empty password
  // needs a login, judged on the trimmed login, so a login of only blanks counts as none.
  const std::optional<std::string>& password = args.text_or_null("proxy_password");
  if (password && !password->empty() && s.proxy_login.empty())
    return TextError{"Пароль прокси-сервера задаётся вместе с именем пользователя"};
  return s;
}

// The program the autostart entry starts: `korvel` itself, also when this
// process is the backend built without the window.
std::filesystem::path program_for_autostart() {
  // A file name starting with "korvel-headless" is swapped for "korvel" in the same folder. When
  // the executable's path cannot be found, the bare name "korvel" is used.
  auto executable = platform::executable_path();
  if (!executable.ok()) return "korvel";
  if (executable->filename().string().rfind("korvel-headless", 0) == 0) return executable->parent_path() / "korvel";
  return *executable;
}

// Logs only the settings that differ. The proxy is logged without its values, as one change
// covering address, login and password. `password_changed` is true whenever the call carried any
// password text, empty or not.
void log_changes(diagnostics::Log* log, const Settings& before, const Settings& after, bool password_changed) {
  if (log == nullptr) return;
  using diagnostics::Setting;
  if (before.autostart != after.autostart) log->setting_changed(Setting::Autostart, after.autostart ? 1 : 0);
  if (before.notifications != after.notifications)
    log->setting_changed(Setting::Notifications, after.notifications ? 1 : 0);
  if (before.upload_limit != after.upload_limit)
    log->setting_changed(Setting::UploadLimit, static_cast<uint64_t>(after.upload_limit));
  if (before.download_limit != after.download_limit)
    log->setting_changed(Setting::DownloadLimit, static_cast<uint64_t>(after.download_limit));
  if (before.proxy != after.proxy || before.proxy_address != after.proxy_address ||
      before.proxy_login != after.proxy_login || password_changed)
    log->setting_changed(Setting::Proxy);
}

CommandResult set_settings(const Services& services, const Args& args) {
  auto wanted = requested(args);
  if (!wanted.ok()) return fail(wanted.error().text);
  store::Database& personal = services.shared->personal();
  const Settings before = stored(personal);
  const Settings& after = *wanted;

  // The keyring first: it is the step most likely to be refused, and then
  // nothing else has changed yet.
  const std::optional<std::string>& password = args.text_or_null("proxy_password");
  platform::CredentialStore* keyring = services.proxy_credentials.get();
  // The password is dropped when no login remains or the call sent an empty one. Example: login ""
  // with password null removes the kept password; login "" with a non-empty password never gets
  // here, since `requested` refuses it.
  const bool drop_password = after.proxy_login.empty() || (password && password->empty());
  if (keyring != nullptr && drop_password) {
    // Where no keyring answers, no password can be kept there either.
    auto removed = keyring->remove();
    if (!removed.ok() && removed.error().kind != platform::CredentialError::Kind::Unavailable)
      return fail(keyring_text(removed.error()));
  } else if (keyring != nullptr && password) {
    auto written = keyring->write(*password);
    if (!written.ok()) return fail(keyring_text(written.error()));
  }
  // Autostart is switched only when it changes. If switching fails, the keyring step is already
  // done, but no `config` key has been written yet.
  if (after.autostart != before.autostart) {
    auto switched = platform::set_autostart(after.autostart, program_for_autostart());
    if (!switched.ok()) return fail(switched.error().text);
  }
  // Every `config` key is written only after the two steps that can refuse the call.
  personal.set_setting(keys::kNotifications, after.notifications ? "1" : "0");
  personal.set_setting(keys::kUploadLimit, std::to_string(after.upload_limit));
  personal.set_setting(keys::kDownloadLimit, std::to_string(after.download_limit));
  personal.set_setting(keys::kProxy, after.proxy);
  personal.set_setting(keys::kProxyAddress, after.proxy_address);
  personal.set_setting(keys::kProxyLogin, after.proxy_login);
  // Reads back the values just stored, with the keyring's password, to apply the network settings.
  apply_network_settings(personal, keyring);
  log_changes(services.log.get(), before, after, password.has_value());
  // The answer is read back from storage and the keyring, not echoed from `after`, so it shows
  // what was actually kept, autostart included.
  return settings_json(stored(personal), password_stored(keyring));
}

}  // namespace

void register_settings_commands(CommandTable& table, const Services& services) {
  // Answers with the stored settings without changing anything.
  table.add({"settings_state", Run::Ordered, {}, [services](const Args&) -> CommandResult {
               return settings_json(stored(services.shared->personal()),
                                    password_stored(services.proxy_credentials.get()));
             }});
  table.add({"settings_set", Run::Ordered,
             {{"autostart", ArgType::Boolean},
              {"notifications", ArgType::Boolean},
              {"upload_limit", ArgType::Integer},
              {"download_limit", ArgType::Integer},
              {"proxy", ArgType::Text},
              {"proxy_address", ArgType::Text},
              {"proxy_login", ArgType::Text},
              {"proxy_password", ArgType::TextOrNull}},
             [services](const Args& args) { return set_settings(services, args); }});
  // Without a log the call is refused. On success the answer carries the path that `save` returns.
  table.add({"save_log", Run::Ordered, {{"path", ArgType::Text}}, [services](const Args& args) -> CommandResult {
               if (!services.log) return fail(std::string("Журнал недоступен: не найдена папка кэша пользователя"));
               auto saved = services.log->save(args.text("path"));
               if (!saved.ok()) return fail(saved.error().text);
               return Json{{"path", saved->string()}};
             }});
}

}  // namespace korvel::app
