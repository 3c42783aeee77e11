// The drive's own web pages (/, /login, /vault and their assets) and the
// requests only they make (/web/...): sign-in with a session cookie, the
// session's CSRF token, sign-out, and the demo's mailed code. The pages call
// the JSON API under /api/v1 with that cookie; `caller` is how those routes
// know the browser.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "service.h"
#include "web_sessions.h"

namespace korvel::server {

struct WebConfig {
  bool tls = false;   // cookies get Secure
  bool demo = false;  // the pages show the "mailed" deletion code
};

class WebPages {
 public:
  WebPages(Service& service, WebConfig config) : service_(service), config_(config) {}

  void add_routes(httplib::Server& http);

  // For an API request without a device token: the caller its session
  // cookie names, or a refusal (401 for no live session, 403 for a changing
  // request without the session's CSRF token). nullopt when the request
  // carries no session cookie.
  std::optional<Outcome<Caller>> caller(const httplib::Request& req);

  // POST /api/v1/devices/login: a device's sign-in, counted against the
  // same wrong tries as the pages' sign-in, so five wrong passwords slow the
  // account whichever door they come through.
  Outcome<Json> device_login(std::string_view body);

 private:
  // `sign_in` run unless the account waits after wrong tries (then 429 with
  // the seconds left in `wait`); its refusal for a wrong password or code
  // counts as a wrong try, its success clears them.
  template <typename T>
  Outcome<T> counted_try(const std::string& email, std::chrono::seconds& wait,
                         const std::function<Outcome<T>()>& sign_in);
  void page(const httplib::Request& req, httplib::Response& res, bool needs_session);
  void login(const httplib::Request& req, httplib::Response& res);
  std::optional<WebSessions::Session> session(const httplib::Request& req);
  // The session's caller; otherwise writes the refusal and answers nullopt.
  std::optional<Caller> require(const httplib::Request& req, httplib::Response& res);

  Service& service_;
  WebConfig config_;
  WebSessions sessions_;
};

}  // namespace korvel::server
