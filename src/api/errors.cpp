// Error texts, the sign-in address rule and URL encoding.
#include <cctype>

#include "api/api.h"
#include "api/http_client.h"

namespace korvel::api {

namespace {

constexpr char kServerError[] = "Сервер вернул ошибку";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// After "http://127.0.0.1": nothing, a path, or ":" with a port and then
// nothing or a path. Anything else ("127.0.0.1.example.org", "@host", …)
// names another host.
bool is_loopback_rest(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return true;
  if (rest.front() != ':') return false;
  size_t digits = 1;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 1) return false;
  return digits == rest.size() || rest[digits] == '/';
}

}  // namespace

std::string ApiError::display_text() const {
  switch (kind) {
    case ApiErrorKind::Unauthorized:
      return "Требуется вход";
    case ApiErrorKind::CodeRequired:
      return "Введите код из приложения";
    case ApiErrorKind::Unreachable:
      if (certificate) return "Сертификат сервера не подтверждён: " + message;
      return "Нет связи с сервером: " + message;
    case ApiErrorKind::Conflict:
    case ApiErrorKind::Forbidden:
    case ApiErrorKind::Failed:
      break;
  }
  return message;
}

std::string ApiError::command_text() const {
  if (kind == ApiErrorKind::CodeRequired) return "need_totp";
  return display_text();
}

Result<std::string> check_server_address(std::string_view typed) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!typed.empty() && is_space(typed.front())) typed.remove_prefix(1);
  while (!typed.empty() && is_space(typed.back())) typed.remove_suffix(1);
  while (!typed.empty() && typed.back() == '/') typed.remove_suffix(1);

  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (typed.starts_with("https://")) return std::string(typed);
  if (typed.starts_with(kLoopback) && is_loopback_rest(typed.substr(kLoopback.size())))
    return std::string(typed);
  return TextError{"Адрес диска должен начинаться с https://"};
}

std::string percent_encode(std::string_view value) {
  // "." is encoded too: a value of "." or ".." would otherwise be a dot
  // segment that the URL parser folds away, changing the endpoint.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      out += c;
    } else if (c == '-' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

ApiError error_from_status(long status, std::string_view body) {
  if (status == 401 || status == 428) {
    ApiError error{status == 401 ? ApiErrorKind::Unauthorized : ApiErrorKind::CodeRequired, ""};
    error.status = status;
    return error;
  }
  std::string message = kServerError;
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto detail = parsed.find("detail");
    if (detail != parsed.end() && detail->is_string()) message = detail->get<std::string>();
  }
  ApiErrorKind kind = ApiErrorKind::Failed;
  if (status == 409) kind = ApiErrorKind::Conflict;
  if (status == 403) kind = ApiErrorKind::Forbidden;
  ApiError error{kind, std::move(message)};
  error.content_changed = status == 422;
  error.status = status;
  return error;
}

ApiError unreachable(std::string cause) { return {ApiErrorKind::Unreachable, std::move(cause)}; }

ApiError stopped_error() { return {ApiErrorKind::Failed, "Передача остановлена", /*stopped=*/true}; }

}  // namespace korvel::api
