// The proxy the desktop is set to use.
//
// Safe from any thread. A lookup may take a while when the desktop uses a
// proxy auto-configuration script, so callers keep what they learn for a
// short time instead of asking before every request.
#pragma once

#include <string>

namespace korvel::platform {

// The proxy for `url` ("http://host:port", "socks5://host:port", …), or ""
// for a direct connection: the desktop's own proxy settings (GNOME's manual
// proxy or its auto-configuration script, as GIO's proxy resolver answers
// them) and, when those say direct, the environment's https_proxy (for
// https), http_proxy (for http) or all_proxy, each also in capitals, unless
// no_proxy names the host.
std::string system_proxy_for(const std::string& url);

// The environment's part of that answer alone, by the rules above.
std::string environment_proxy_for(const std::string& url);

}  // namespace korvel::platform
