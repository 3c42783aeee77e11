/*
 * Chooses a proxy for a URL: GIO's desktop resolver is asked first, then curl-style environment
 * variables, and "" means a direct connection. From the environment, https_proxy or http_proxy is
 * picked by scheme, all_proxy otherwise, and none applies when the URL's host matches no_proxy.
 */
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/linux/gobject_ptr.h"
#include "platform/proxy.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kDirect = "direct://";

struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};

bool curl_can_use(std::string_view proxy) {
  for (std::string_view scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://", "socks5h://"}) {
    if (proxy.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

// The first proxy GIO's resolver offers that curl can use; "" for direct or
// when the resolver fails.
std::string desktop_proxy(const std::string& url) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // owned by GIO
  if (resolver == nullptr) return "";
  GErrorPtr error;
  const std::unique_ptr<gchar*, StrvFree> proxies(g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, error.out()));
  for (gchar** p = proxies.get(); p != nullptr && *p != nullptr; ++p) {
    if (std::string_view(*p) == kDirect) break;
    if (curl_can_use(*p)) return *p;
  }
  return "";
}

std::string env_value(const char* lower, const char* upper) {
  // The lower-case name is tried first; an empty value counts as unset, and a null name, as for
  // http_proxy's missing upper-case twin, is skipped.
  for (const char* name : {lower, upper}) {
    if (name == nullptr) continue;
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The host of "scheme://[user@]host[:port]/…", lower case, without brackets.
std::string host_of(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "";
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return lowercase(rest.substr(1, rest.find(']') - 1));
  return lowercase(rest.substr(0, rest.find(':')));
}

// no_proxy: names separated by commas (or spaces); "*" matches every host,
// a name matches itself and its subdomains (a leading dot is optional).
bool bypassed(const std::string& host, const std::string& no_proxy) {
  size_t at = 0;
  while (at <= no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", ", at);
    if (end == std::string::npos) end = no_proxy.size();
    std::string name = lowercase(no_proxy.substr(at, end - at));
    at = end + 1;
    if (name.empty()) continue;
    if (name == "*") return true;
    if (name.front() == '.') name.erase(0, 1);
    // One colon marks a port and is cut, so "example.com:8080" becomes "example.com"; a name with
    // more colons is taken as an IPv6 address and kept whole.
    if (const size_t colon = name.find(':'); colon != std::string::npos && name.find(':', colon + 1) == std::string::npos)
      name.erase(colon);
    if (host == name) return true;
    // A dot must precede the suffix: "a.example.com" matches "example.com", but "badexample.com"
    // does not.
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

std::string environment_proxy_for(const std::string& url) {
  const bool https = url.rfind("https://", 0) == 0;
  std::string proxy = https ? env_value("https_proxy", "HTTPS_PROXY") : env_value("http_proxy", nullptr);
  if (proxy.empty()) proxy = env_value("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return "";
  if (bypassed(host_of(url), env_value("no_proxy", "NO_PROXY"))) return "";
  // A bare "host:port" is an HTTP proxy, as curl reads it.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string system_proxy_for(const std::string& url) {
  std::string proxy = desktop_proxy(url);
  return proxy.empty() ? environment_proxy_for(url) : proxy;
}

}  // namespace korvel::platform
