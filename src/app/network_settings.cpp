// The stored bandwidth limits and proxy, handed to the API module so that
// every request of the process follows them from the next byte on.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "app/commands.h"
#include "app/settings_keys.h"
#include "platform/proxy.h"

namespace korvel::app {
namespace {

namespace keys = settings_keys;

// How long the desktop's answer for one server is kept: a lookup may run a
// proxy auto-configuration script, too slow to repeat for every request.
constexpr std::chrono::seconds kSystemAnswerLifetime{60};

// "scheme://host:port" of a request's address: the part a proxy choice
// depends on.
std::string origin_of(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return url;
  return url.substr(0, url.find('/', start + 3));
}

class SystemProxyCache {
 public:
  std::string proxy_for(const std::string& url) {
    const std::string origin = origin_of(url);
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto found = answers_.find(origin);
      if (found != answers_.end() && now - found->second.second < kSystemAnswerLifetime) return found->second.first;
    }
    std::string proxy = platform::system_proxy_for(origin + "/");
    std::lock_guard lock(mu_);
    answers_[origin] = {proxy, now};
    return proxy;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> answers_;  // guarded by mu_
};

}  // namespace

int64_t settings_keys::stored_limit(store::Database& personal, const char* key) {
  auto text = personal.get_setting(key);
  int64_t value = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) return 0;
  return std::clamp<int64_t>(value, 0, kMaxLimit);
}

void apply_network_settings(store::Database& personal, platform::CredentialStore* proxy_password) {
  api::set_rate_limits(static_cast<uint64_t>(keys::stored_limit(personal, keys::kUploadLimit)) * 1024,
                       static_cast<uint64_t>(keys::stored_limit(personal, keys::kDownloadLimit)) * 1024);

  const std::string mode = personal.get_setting(keys::kProxy).value_or("system");
  api::ProxyChoice manual;
  manual.login = personal.get_setting(keys::kProxyLogin).value_or("");
  if (!manual.login.empty() && proxy_password != nullptr) {
    auto password = proxy_password->read();
    if (password.ok() && *password) manual.password = **password;
  }
  if (mode == "none") {
    api::set_proxy_source({});
  } else if (mode == "manual") {
    manual.address = personal.get_setting(keys::kProxyAddress).value_or("");
    api::set_proxy_source([manual](const std::string&) { return manual; });
  } else {
    auto cache = std::make_shared<SystemProxyCache>();
    api::set_proxy_source([cache, manual](const std::string& url) {
      api::ProxyChoice choice = manual;
      choice.address = cache->proxy_for(url);
      return choice;
    });
  }
}

}  // namespace korvel::app
