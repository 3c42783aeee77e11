// Inside the app module only: the `config` keys of the user's settings and
// the keyring entry of the proxy's password.
#pragma once

#include <cstdint>

#include "store/store.h"

namespace korvel::app::settings_keys {

inline constexpr char kUploadLimit[] = "upload_limit";      // KiB/s, "0" or missing: none
inline constexpr char kDownloadLimit[] = "download_limit";  // KiB/s, "0" or missing: none
inline constexpr char kNotifications[] = "notifications";   // "0": off; anything else or missing: on
inline constexpr char kProxy[] = "proxy";                   // "system" (or missing), "none", "manual"
inline constexpr char kProxyAddress[] = "proxy_address";    // "scheme://host:port" for "manual"
inline constexpr char kProxyLogin[] = "proxy_login";        // empty or missing: none
// The proxy's password never goes into the database: it is kept in the
// keyring under service "Korvel" and this account.
inline constexpr char kProxyPasswordAccount[] = "proxy-password";

// The largest limit in KiB/s: about 1 GiB/s, more than any line Korvel
// meets, small enough that the bytes per second fit every integer on the way.
inline constexpr int64_t kMaxLimit = 1'000'000;

// A stored limit in KiB/s; 0 when missing or unreadable, at most kMaxLimit.
int64_t stored_limit(store::Database& personal, const char* key);

}  // namespace korvel::app::settings_keys
