// Sign-in, device tokens, the device list and the Safe's key material.
#include "crypto.h"
#include "nodes.h"
#include "service.h"

namespace korvel::server {
namespace {

// Device tokens come from 32 random bytes; the database keeps only the SHA-256 of the token text,
// so the plain token exists only in the login answer.
constexpr size_t kTokenBytes = 32;
// The limit applies to the byte size of the name and platform strings, not to characters.
constexpr size_t kLongestDeviceText = 1000;

// One row of the users table as find_account reads it; an empty totp_secret means one-time codes
// are off, because the query turns a NULL secret into empty text.
struct Account {
  int64_t id = 0;
  std::string email;
  std::string name;
  PasswordHash password;
  std::string totp_secret;  // base32; empty when one-time codes are off
};

// Exact match on the stored e-mail; no row gives nullopt, and check_sign_in turns that into the
// same refusal as a wrong password.
std::optional<Account> find_account(Tx& tx, std::string_view email) {
  auto row = tx.prepare(
      "SELECT id, email, name, password_salt, password_hash, password_iterations, coalesce(totp_secret, '') "
      "FROM users WHERE email = ?1");
  row.bind(1, email);
  if (!row.step()) return std::nullopt;
  return Account{row.i64(0), row.text(1), row.text(2),
                 PasswordHash{row.text(3), row.text(4), static_cast<int>(row.i64(5))}, row.text(6)};
}

// True for empty text and for text made only of spaces, tabs, carriage returns and line feeds.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// The request is checked in order: JSON, then the optional name and platform, then their lengths,
// and only then the password. An oversized name is refused before any password hashing. An absent
// name becomes «Устройство» and an absent platform becomes empty.
Outcome<Json> Service::login(std::string_view body) {
  auto request = parse_object(body);
  if (!request) return fail(request.error());
  auto device_name = get_optional_string(*request, "name");
  if (!device_name) return fail(device_name.error());
  auto platform = get_optional_string(*request, "platform");
  if (!platform) return fail(platform.error());
  if (device_name->value_or("").size() > kLongestDeviceText || platform->value_or("").size() > kLongestDeviceText)
    return fail(bad_request("Слишком длинное имя устройства"));
  auto signed_in = check_sign_in(*request);
  if (!signed_in) return fail(signed_in.error());

  // The token is returned in plain text only here; caller_of later finds the device by hashing the
  // bearer token the same way.
  auto tx = db_.write();
  std::string token = random_hex(kTokenBytes);
  auto insert = tx.prepare(
      "INSERT INTO devices (user_id, name, platform, token_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  insert.bind(1, signed_in->user_id)
      .bind(2, device_name->value_or("Устройство"))
      .bind(3, platform->value_or(""))
      .bind(4, sha256_hex(token))
      .bind(5, now_text());
  insert.run();
  tx.commit();
  return Json{{"token", token}, {"user", signed_in->user}};
}

Outcome<Service::SignedIn> Service::check_sign_in(const Json& request) {
  auto email = get_string(request, "email");
  if (!email) return fail(email.error());
  auto password = get_string(request, "password");
  if (!password) return fail(password.error());
  auto code = get_optional_string(request, "totp");
  if (!code) return fail(code.error());

  // The braces close the read transaction before the slow password check and before the write
  // transaction that may consume a backup code.
  std::optional<Account> account;
  {
    auto tx = db_.read();
    account = find_account(tx, *email);
  }
  // An unknown e-mail costs the same hashing as a wrong password, so the
  // answer's timing does not tell which accounts exist.
  PasswordHash stored = account ? account->password
                                : PasswordHash{std::string(32, '0'), std::string(64, '0'), options_.pbkdf2_iterations};
  bool password_ok = verify_password(*password, stored);
  // Both an unknown account and a wrong password give the same 403 and text.
  if (!account || !password_ok) return fail(Problem{403, "Неверный e-mail или пароль"});

  // With codes on, a missing or blank code gives 428. Otherwise the time-based code is tried
  // first, then a backup code.
  if (!account->totp_secret.empty()) {
    if (!*code || blank(**code)) return fail(Problem{428, "Введите код из приложения"});
    auto secret = base32_decode(account->totp_secret);
    bool accepted = secret && totp_verify(*secret, **code, now_seconds());
    if (!accepted) {
      // A backup code works once in place of the one-time code.
      auto tx = db_.write();
      // Deleting the matching row checks the code and uses it up in one statement; changes() > 0
      // tells whether it matched, so a second use of the same code fails.
      auto used = tx.prepare("DELETE FROM backup_codes WHERE user_id = ?1 AND code_hash = ?2");
      used.bind(1, account->id).bind(2, sha256_hex(**code));
      used.run();
      accepted = tx.changes() > 0;
      tx.commit();
    }
    // A wrong code is a refusal with its reason; 428 only asks for a code,
    // and a client that already sent one would otherwise just ask again.
    if (!accepted) return fail(Problem{403, "Неверный код"});
  }
  return SignedIn{account->id, {{"email", account->email},
                                {"name", account->name},
                                {"totp_enabled", !account->totp_secret.empty()}}};
}

Outcome<Caller> Service::authenticate(std::string_view authorization) {
  auto tx = db_.read();
  return caller_of(tx, authorization);
}

// The prefix must be exactly "Bearer " with that case and a single space. A missing prefix, an
// empty token and an unknown token all give the same 401. A hit yields the row's user_id and
// device id.
Outcome<Caller> Service::caller_of(Tx& tx, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.substr(0, kBearer.size()) != kBearer) return fail(Problem{401, "Требуется вход"});
  std::string_view token = authorization.substr(kBearer.size());
  if (token.empty()) return fail(Problem{401, "Требуется вход"});
  auto row = tx.prepare("SELECT id, user_id FROM devices WHERE token_hash = ?1");
  row.bind(1, sha256_hex(token));
  if (!row.step()) return fail(Problem{401, "Требуется вход"});
  return Caller{row.i64(1), row.i64(0)};
}

// Lists the caller's devices in id order; "current" marks the device whose token made this
// request.
Outcome<Json> Service::devices(const Caller& caller) {
  auto tx = db_.read();
  auto row = tx.prepare("SELECT id, name, platform, created_at FROM devices WHERE user_id = ?1 ORDER BY id");
  row.bind(1, caller.user_id);
  Json out = Json::array();
  while (row.step()) {
    out.push_back({{"id", row.i64(0)},
                   {"name", row.text(1)},
                   {"platform", row.text(2)},
                   {"current", row.i64(0) == caller.device_id},
                   {"created_at", row.text(3)}});
  }
  return out;
}

// The user_id condition limits deletion to the caller's own devices. A bad id and another user's
// device both answer not found, and the transaction is committed only after a row was removed. The
// caller may delete its own current device.
Outcome<Json> Service::delete_device(const Caller& caller, std::string_view id) {
  auto device_id = parse_id(id);
  if (!device_id) return fail(not_found("Устройство не найдено"));
  auto tx = db_.write();
  auto remove = tx.prepare("DELETE FROM devices WHERE id = ?1 AND user_id = ?2");
  remove.bind(1, *device_id).bind(2, caller.user_id);
  remove.run();
  if (tx.changes() == 0) return fail(not_found("Устройство не найдено"));
  tx.commit();
  return Json::object();
}

// Answers JSON null when the user has no row, when the vault column is NULL, or when the stored
// text does not parse, since the parse is run without exceptions.
Outcome<Json> Service::vault(const Caller& caller) {
  auto tx = db_.read();
  auto row = tx.prepare("SELECT vault FROM users WHERE id = ?1");
  row.bind(1, caller.user_id);
  if (!row.step() || row.is_null(0)) return Json(nullptr);
  Json keys = Json::parse(row.text(0), nullptr, false);
  return keys.is_discarded() ? Json(nullptr) : keys;
}

}  // namespace korvel::server
