// The drive's own web pages (/, /login, /vault and their assets) and the
// requests only they make (/web/...): sign-in with a session cookie, the
// session's CSRF token, sign-out, and the demo's mailed code. The pages call
// the JSON API under /api/v1 with that cookie; `caller` is how those routes
// know the browser.
#pragma once

#include <httplib.h>

#include <optional>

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

 private:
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
