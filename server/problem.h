// How the drive server's request logic reports a refusal: an HTTP status and
// the Russian text the client shows, sent as {"detail": text}.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvel::server {

using Json = nlohmann::json;

struct Problem {
  int status = 400;
  std::string detail;
};

template <typename T>
using Outcome = Result<T, Problem>;

inline Problem bad_request(std::string detail) { return {400, std::move(detail)}; }
inline Problem not_found(std::string detail) { return {404, std::move(detail)}; }
inline Problem conflict(std::string detail) { return {409, std::move(detail)}; }
inline Problem forbidden(std::string detail) { return {403, std::move(detail)}; }

// Request bodies: a JSON object, and its members with the types the protocol
// gives them. A missing optional member and a JSON null read alike.
Outcome<Json> parse_object(std::string_view body);
Outcome<std::string> get_string(const Json& object, const char* key);
Outcome<std::optional<std::string>> get_optional_string(const Json& object, const char* key);
Outcome<int64_t> get_integer(const Json& object, const char* key);
Outcome<std::optional<int64_t>> get_optional_integer(const Json& object, const char* key);
Outcome<bool> get_flag(const Json& object, const char* key);  // missing or null is false

// A decimal id from a path or query; anything else is an unknown id.
std::optional<int64_t> parse_id(std::string_view text);

// One path component: not empty, not "." or "..", no "/" and no NUL, valid
// UTF-8, at most 255 bytes.
Result<void, Problem> check_name(std::string_view name);

}  // namespace korvel::server
