// The credential store on the Secret Service (gnome-keyring, KWallet, …).
//
// libsecret talks to the service over the session bus with D-Bus's default
// time-out of 25 seconds, and asks the bus to start the service when nobody
// runs it. Where there is no such service that would hold the caller for
// half a minute, so each call first asks the bus itself, with short time-outs,
// whether a Secret Service runs or can be started.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "common/product.h"
#include "platform/credentials.h"
#include "platform/linux/gobject_ptr.h"

namespace korvel::platform {
namespace {

constexpr char kSecretsBusName[] = "org.freedesktop.secrets";
constexpr int kBusQueryTimeoutMs = 1500;
// Starting gnome-keyring on a busy machine takes a moment longer.
constexpr int kServiceStartTimeoutMs = 5000;

CredentialError unavailable(std::string text) { return {CredentialError::Kind::Unavailable, std::move(text)}; }

const SecretSchema* credential_schema() {
  static const std::string name = std::string(product::kAppId) + ".Credential";
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// The session bus address the way GIO finds it, but without GIO's last
// resort of launching a new bus (which needs an X display and would start a
// bus nobody else uses).
std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
  return "unix:path=" + std::string(escaped.get());
}

GVariantPtr bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                     int timeout_ms, GErrorPtr& error) {
  return GVariantPtr(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                 G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error.out()));
}

// Whether a Secret Service owns its bus name now or after starting it. Uses
// a private connection so that a changed bus address is honoured and nothing
// of it outlives the check. The bus's greeting (Hello) is sent here rather
// than by GIO, which would wait for its answer without a time-out.
std::optional<CredentialError> check_service_reachable() {
  auto address = session_bus_address();
  if (!address) return unavailable("нет сеансовой шины D-Bus");
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, error.out()));
  if (!bus) return unavailable(error.message());
  if (!bus_call(bus.get(), "Hello", nullptr, "(s)", kBusQueryTimeoutMs, error)) return unavailable(error.message());

  auto owned = bus_call(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)",
                        kBusQueryTimeoutMs, error);
  if (!owned) return unavailable(error.message());
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return std::nullopt;

  auto activatable = bus_call(bus.get(), "ListActivatableNames", nullptr, "(as)", kBusQueryTimeoutMs, error);
  if (!activatable) return unavailable(error.message());
  bool can_start = false;
  {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(activatable.get(), "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name))
      if (g_strcmp0(name, kSecretsBusName) == 0) can_start = true;
    g_variant_iter_free(names);
  }
  if (!can_start) return unavailable("служба Secret Service не запущена");

  auto started = bus_call(bus.get(), "StartServiceByName", g_variant_new("(su)", kSecretsBusName, 0u), "(u)",
                          kServiceStartTimeoutMs, error);
  if (!started) return unavailable(error.message());
  return std::nullopt;
}

// A failure reported by libsecret: a vanished service counts as unavailable,
// anything else as the store's own error.
CredentialError store_error(const GErrorPtr& error) {
  const GError* e = error.get();
  const bool gone = e != nullptr && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                     g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                                     g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                     g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                                     g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED));
  return {gone ? CredentialError::Kind::Unavailable : CredentialError::Kind::Failed, error.message()};
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  Result<std::optional<std::string>, CredentialError> read() override {
    std::lock_guard lock(mu_);
    if (auto error = check_service_reachable()) return *error;
    GErrorPtr error;
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, error.out(), "service",
                                                service_.c_str(), "account", account_.c_str(), nullptr);
    if (error) return store_error(error);
    if (secret == nullptr) return std::optional<std::string>();
    std::optional<std::string> value(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return value;
  }

  Result<void, CredentialError> write(const std::string& secret) override {
    std::lock_guard lock(mu_);
    if (auto error = check_service_reachable()) return *error;
    GErrorPtr error;
    if (!secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, service_.c_str(),
                                    secret.c_str(), nullptr, error.out(), "service", service_.c_str(), "account",
                                    account_.c_str(), nullptr))
      return store_error(error);
    return {};
  }

  Result<void, CredentialError> remove() override {
    std::lock_guard lock(mu_);
    if (auto error = check_service_reachable()) return *error;
    GErrorPtr error;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(credential_schema(), nullptr, error.out(), "service", service_.c_str(), "account",
                               account_.c_str(), nullptr);
    if (error) return store_error(error);
    return {};
  }

 private:
  std::mutex mu_;  // one conversation with the service at a time
  const std::string service_;
  const std::string account_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace korvel::platform
