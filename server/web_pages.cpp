#include "web_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "crypto.h"
#include "web_assets.h"
#include "web_zip.h"

namespace korvel::server {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kCookie = "korvel_session";
constexpr const char* kCsrfHeader = "X-CSRF-Token";

// Scripts, styles and fonts come only from the server's own files: no inline
// script, no eval, no other origin, and no framing by another site.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

void protect(Response& res) {
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

void json(Response& res, int status, const Json& body) {
  protect(res);
  res.set_header("Cache-Control", "no-store");
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void problem(Response& res, const Problem& p) { json(res, p.status, Json{{"detail", p.detail}}); }

std::string_view content_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

const WebAsset* find_asset(std::string_view path) {
  auto assets = web_assets();
  auto found = std::find_if(assets.begin(), assets.end(), [&](const WebAsset& a) { return a.path == path; });
  return found == assets.end() ? nullptr : &*found;
}

std::string cookie_value(const Request& req, std::string_view name) {
  std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
  }
  return {};
}

bool changes_something(const Request& req) { return req.method != "GET" && req.method != "HEAD"; }

// A cross-site form cannot send JSON without the browser asking first, which
// this server never allows; so sign-in, which has no CSRF token yet, takes
// JSON only.
bool is_json(const Request& req) {
  return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
}

// "attachment" with the name in UTF-8 (RFC 6266), and a plain fallback.
std::string attachment(std::string_view name) {
  std::string encoded;
  for (unsigned char c : name) {
    // ASCII letters and digits by value: what counts as a letter otherwise
    // depends on the process's locale.
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (plain || c == '.' || c == '-' || c == '_') {
      encoded.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"download.zip\"; filename*=UTF-8''" + encoded;
}

constexpr size_t kZipPiece = 256 * 1024;

// A folder going out as a ZIP: one entry after another, each file read in
// pieces from the content store as the connection takes them.
struct ZipStream {
  ZipStream(Service& service, Caller caller, std::vector<Service::TreeEntry> entries)
      : service(service), caller(caller), entries(std::move(entries)) {}
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  Service& service;
  Caller caller;
  std::vector<Service::TreeEntry> entries;
  ZipWriter zip{dos_time_of(std::time(nullptr))};
  size_t next = 0;
  bool in_file = false;
  int fd = -1;
  std::string bytes;  // a small content kept in the database
  size_t offset = 0;    // of the current file's content sent so far
  size_t expected = 0;  // the current file's stored size
  std::vector<char> buffer = std::vector<char>(kZipPiece);

  ~ZipStream() { close_file(); }
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // The next piece of the archive; empty once the archive is whole, nullopt
  // when a stored file cannot be read whole (the download then breaks off
  // rather than hand over an archive with a shortened file).
  std::optional<std::string> piece() {
    if (in_file) {
      std::string_view got;
      if (fd >= 0) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        got = std::string_view(buffer.data(), static_cast<size_t>(n));
      } else {
        got = std::string_view(bytes).substr(std::min(offset, bytes.size()), kZipPiece);
      }
      offset += got.size();
      if (!got.empty()) {
        if (offset > expected) return std::nullopt;
        zip.add(got);
        return std::string(got);
      }
      if (offset != expected) return std::nullopt;
      close_file();
      in_file = false;
      return zip.end_file();
    }
    while (next < entries.size()) {
      const auto& entry = entries[next++];
      if (entry.folder) return zip.folder(entry.path + "/");
      // A file deleted since the listing is left out.
      auto file = service.download(caller, std::to_string(entry.id), std::nullopt);
      if (!file) continue;
      offset = 0;
      expected = static_cast<size_t>(file->size);
      if (file->bytes) {
        bytes = std::move(*file->bytes);
      } else {
        fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
      }
      in_file = true;
      return zip.begin_file(entry.path);
    }
    if (next == entries.size()) {
      ++next;
      return zip.finish();
    }
    return std::string();
  }
};

}  // namespace

std::optional<WebSessions::Session> WebPages::session(const Request& req) {
  return sessions_.find(cookie_value(req, kCookie));
}

std::optional<Outcome<Caller>> WebPages::caller(const Request& req) {
  if (cookie_value(req, kCookie).empty()) return std::nullopt;
  auto found = session(req);
  if (!found) return Outcome<Caller>(fail(Problem{401, "Требуется вход"}));
  if (changes_something(req) && !equal_secret(req.get_header_value(kCsrfHeader), found->csrf))
    return Outcome<Caller>(fail(Problem{403, "Запрос отклонён: обновите страницу"}));
  return Outcome<Caller>(Caller{found->user_id, 0});
}

std::optional<Caller> WebPages::require(const Request& req, Response& res) {
  auto who = caller(req);
  if (!who) {
    problem(res, Problem{401, "Требуется вход"});
    return std::nullopt;
  }
  if (!*who) {
    problem(res, who->error());
    return std::nullopt;
  }
  return **who;
}

void WebPages::page(const Request& req, Response& res, bool needs_session) {
  if (needs_session && !session(req)) {
    protect(res);
    res.status = 303;
    res.set_header("Location", "/login");
    res.set_header("Cache-Control", "no-store");
    return;
  }
  const WebAsset* index = find_asset("index.html");
  protect(res);
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(index ? index->bytes : std::string_view()), "text/html; charset=utf-8");
}

template <typename T>
Outcome<T> WebPages::counted_try(const std::string& email, std::chrono::seconds& wait,
                                 const std::function<Outcome<T>()>& sign_in) {
  wait = sessions_.wait_before_try(email);
  if (wait.count() > 0)
    return fail(Problem{429, "Слишком много неверных попыток. Повторите через " + std::to_string(wait.count()) + " с"});
  Outcome<T> signed_in = sign_in();
  if (!signed_in) {
    // A missing code is a step of the sign-in, not a wrong try; a wrong
    // password or a wrong code is.
    if (signed_in.error().status == 403) sessions_.wrong_try(email);
    return signed_in;
  }
  sessions_.good_try(email);
  return signed_in;
}

Outcome<Json> WebPages::device_login(std::string_view body) {
  // Whatever is wrong with the request, the sign-in itself says it.
  auto request = parse_object(body);
  if (!request) return service_.login(body);
  auto email = get_string(*request, "email");
  if (!email) return service_.login(body);
  std::chrono::seconds wait{0};
  return counted_try<Json>(*email, wait, [&] { return service_.login(body); });
}

void WebPages::login(const Request& req, Response& res) {
  if (!is_json(req)) return problem(res, bad_request("Ожидается JSON"));
  auto request = parse_object(req.body);
  if (!request) return problem(res, request.error());
  auto email = get_string(*request, "email");
  if (!email) return problem(res, email.error());
  std::chrono::seconds wait{0};
  auto signed_in =
      counted_try<Service::SignedIn>(*email, wait, [&] { return service_.check_sign_in(*request); });
  if (!signed_in) {
    if (wait.count() > 0) res.set_header("Retry-After", std::to_string(wait.count()));
    return problem(res, signed_in.error());
  }
  auto opened = sessions_.open(signed_in->user_id);
  std::string cookie = std::string(kCookie) + "=" + opened.cookie + "; Path=/; HttpOnly; SameSite=Strict";
  if (config_.tls) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  json(res, 200, Json{{"user", signed_in->user}, {"csrf", opened.csrf}, {"demo", config_.demo}});
}

void WebPages::add_routes(httplib::Server& http) {
  http.Get("/", [this](const Request& req, Response& res) { page(req, res, true); });
  http.Get("/vault", [this](const Request& req, Response& res) { page(req, res, true); });
  http.Get("/login", [this](const Request& req, Response& res) { page(req, res, false); });
  http.Get("/assets/(.+)", [](const Request& req, Response& res) {
    std::string path = "assets/" + req.matches[1].str();
    const WebAsset* asset = find_asset(path);
    if (!asset) return problem(res, not_found("Не найдено"));
    protect(res);
    // Built file names carry a hash of their content.
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    res.set_content(std::string(asset->bytes), std::string(content_type(path)));
  });

  http.Post("/web/login", [this](const Request& req, Response& res) { login(req, res); });
  // The page learns who is signed in and the CSRF token here; a GET, so
  // another site's page cannot read the answer.
  http.Get("/web/session", [this](const Request& req, Response& res) {
    auto found = session(req);
    if (!found) return problem(res, Problem{401, "Требуется вход"});
    auto account = service_.account(Caller{found->user_id, 0});
    if (!account) return problem(res, account.error());
    json(res, 200, Json{{"user", *account}, {"csrf", found->csrf}, {"demo", config_.demo}});
  });
  http.Post("/web/logout", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    sessions_.close(cookie_value(req, kCookie));
    res.set_header("Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                     (config_.tls ? "; Secure" : ""));
    json(res, 200, Json::object());
  });
  http.Get("/web/top", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto top = service_.web_top(*who);
    if (!top) return problem(res, top.error());
    json(res, 200, *top);
  });
  http.Get("/web/versions/([^/]+)", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto list = service_.versions(*who, req.matches[1].str());
    if (!list) return problem(res, list.error());
    json(res, 200, *list);
  });
  http.Post("/web/versions/([^/]+)/([^/]+)/restore", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto made = service_.restore_version(*who, req.matches[1].str(), req.matches[2].str());
    if (!made) return problem(res, made.error());
    json(res, 200, *made);
  });
  // «Скачать папкой»: the folder and everything in it as a ZIP, streamed.
  http.Get("/web/zip/([^/]+)", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto entries = service_.folder_tree(*who, req.matches[1].str());
    if (!entries) return problem(res, entries.error());
    protect(res);
    res.set_header("Content-Disposition", attachment(entries->front().path + ".zip"));
    auto stream = std::make_shared<ZipStream>(service_, *who, std::move(*entries));
    res.set_chunked_content_provider("application/zip", [stream](size_t, httplib::DataSink& sink) {
      auto piece = stream->piece();
      if (!piece) {
        std::cerr << "error: a folder's ZIP broke off: a stored file could not be read whole" << std::endl;
        return false;
      }
      if (piece->empty()) {
        sink.done();
        return true;
      }
      return sink.write(piece->data(), piece->size());
    });
  });
  http.Post("/web/vault", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto stored = service_.switch_vault_on(*who, req.body);
    if (!stored) return problem(res, stored.error());
    json(res, 200, *stored);
  });
  http.Put("/web/vault/phrase", [this](const Request& req, Response& res) {
    auto who = require(req, res);
    if (!who) return;
    auto stored = service_.change_vault_phrase(*who, req.body);
    if (!stored) return problem(res, stored.error());
    json(res, 200, *stored);
  });
  // Where a real drive would e-mail the deletion code, the demo shows it on
  // the page; without --demo this answers 404 like any unknown address.
  http.Get("/web/demo/mail-code", [this](const Request& req, Response& res) {
    if (!config_.demo) return problem(res, not_found("Не найдено"));
    auto who = require(req, res);
    if (!who) return;
    auto code = service_.last_mail_code(*who);
    if (!code) return problem(res, code.error());
    json(res, 200, Json{{"code", *code}});
  });
}

}  // namespace korvel::server
