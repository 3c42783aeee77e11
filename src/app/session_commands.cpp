// Sign-in and sign-out. Sign-in trades e-mail, password and code for a device
// token, keeps it in the credential store and switches `Shared` to the new
// client; the local databases never mix two accounts or two servers. Sign-out
// never fails: the server is told as far as it can be reached.
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "common/text.h"
#include "common/product.h"
#include "platform/host.h"

namespace korvel::app {
namespace {

constexpr std::size_t kDeviceNameChars = 100;

void call_if_set(const std::function<void()>& hook) {
  if (hook) hook();
}

std::string credential_write_text(const platform::CredentialError& error) {
  if (error.kind == platform::CredentialError::Kind::Unavailable) return "Системное хранилище паролей недоступно";
  return "Не удалось сохранить вход: " + error.text;
}

CommandResult login(const Services& services, const Args& args) {
  auto base = api::check_server_address(args.text("server"));
  if (!base.ok()) return fail(base.error().text);

  auto request = make_login_request(args.text("email"), args.text("password"), args.text_or_null("totp"),
                                    platform::host_name());
  auto answer = api::login(*base, request);
  if (!answer.ok()) return fail(answer.error().command_text());
  const api::LoginResult& signed_in = *answer;

  Shared& shared = *services.shared;
  // From here on a cycle of the previous session can no longer sign the
  // computer out, so it cannot delete the token written next.
  shared.new_generation();
  auto written = services.credentials->write(signed_in.token);
  if (!written.ok()) return fail(credential_write_text(written.error()));

  store::Database& personal = shared.personal();
  bool same_account = personal.get_setting("email") == signed_in.user.email &&
                      personal.get_setting("server") == *base;
  if (!same_account) {
    personal.reset_sync();
    shared.company().reset_sync();
    personal.clear_folder_setting();
  }
  personal.set_setting("server", *base);
  personal.set_setting("email", signed_in.user.email);
  personal.set_setting("name", signed_in.user.name);

  shared.set_api_client(make_api_client(*base, signed_in.token));

  std::optional<std::string> folder = personal.get_setting("folder");
  shared.publish_status([&](StatusRecord& status) {
    status.server = *base;
    status.email = signed_in.user.email;
    status.name = signed_in.user.name;
    status.state = folder ? "syncing" : "setup";
    status.message.clear();
    status.folder = folder;
    if (!same_account) {
      // What the engine last showed belongs to the previous account.
      status.detail.clear();
      status.last_sync.reset();
      status.pending.clear();
      status.company.reset();
    }
  });

  shared.wake_engine();
  call_if_set(services.wake_backup);
  call_if_set(services.emit_backup);
  return nlohmann::ordered_json(nullptr);
}

// Removes this device on the server with `client`; every failure is ignored
// and nothing is retried.
void forget_device(const api::ApiClient& client) {
  auto devices = client.list_devices();
  if (!devices.ok()) return;
  if (auto id = api::current_device_id(*devices)) (void)client.delete_device(*id);
}

CommandResult logout(const Services& services) {
  call_if_set(services.lock_safe);
  Shared& shared = *services.shared;
  auto client = shared.take_api_client();
  // Again now that no command can copy the client any more: an unlock that
  // copied it after the first lock then finds its key refused.
  call_if_set(services.lock_safe);
  if (client) forget_device(*client);
  (void)services.credentials->remove();

  // The backup's file lists stay: signing in again to this account and
  // server must not send every file again; another account resets them.
  shared.personal().reset_folder_sync();
  shared.personal().clear_folder_setting();
  shared.publish_status([](StatusRecord& status) {
    status.state = "login";
    status.message.clear();
    status.detail.clear();
    status.folder.reset();
    status.company.reset();
    status.pending.clear();
  });
  shared.company().reset_sync();
  call_if_set(services.emit_backup);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

api::ApiClient make_api_client(const std::string& base, const std::string& token) {
  auto client = api::ApiClient::create(base, token);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return std::move(*client);
}

api::LoginRequest make_login_request(const std::string& email, const std::string& password,
                                     const std::optional<std::string>& totp, const std::string& host_name) {
  api::LoginRequest request;
  request.email = text::trim_white_space(email);
  request.password = password;
  if (totp && !text::trim_white_space(*totp).empty()) request.totp = *totp;
  request.name = text::first_chars(text::utf8_lossy(host_name), kDeviceNameChars);
  request.platform = "linux";
  return request;
}

void register_session_commands(CommandTable& table, const Services& services) {
  table.add({"login",
             Run::Ordered,
             {{"server", ArgType::Text},
              {"email", ArgType::Text},
              {"password", ArgType::Text},
              {"totp", ArgType::TextOrNull}},
             [services](const Args& args) { return login(services, args); }});
  table.add({"logout", Run::Ordered, {}, [services](const Args&) { return logout(services); }});
}

}  // namespace korvel::app
