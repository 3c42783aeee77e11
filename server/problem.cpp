/*
 * Implements the request-body readers and the path and name checks. JSON is parsed without
 * exceptions. Members are found through one helper that treats null as absent, and every type
 * mismatch becomes a 400 whose Russian text names the field and the type it needed.
 */
#include "problem.h"

#include <charconv>

#include "common/text.h"

namespace korvel::server {
namespace {

// The detail names the key and the wanted type, for example an integer for «size».
Problem wrong_type(const char* key, const char* expected) {
  return bad_request(std::string("Поле «") + key + "» должно быть " + expected);
}

// Treating null as missing is what lets the optional getters and get_flag read {"x": null} like an
// object without x.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Outcome<Json> parse_object(std::string_view body) {
  // The final false turns off exceptions, so malformed text yields a discarded value instead of a
  // throw.
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return fail(bad_request("Тело запроса должно быть объектом JSON"));
  return value;
}

Outcome<std::string> get_string(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return fail(wrong_type(key, "строкой"));
  return value->get<std::string>();
}

Outcome<std::optional<std::string>> get_optional_string(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(wrong_type(key, "строкой"));
  return std::optional<std::string>(value->get<std::string>());
}

Outcome<int64_t> get_integer(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return fail(wrong_type(key, "целым числом"));
  // The JSON library keeps large non-negative integers as unsigned, so values above INT64_MAX are
  // refused here; 18446744073709551615 fails. A float such as 1.5 fails the integer check below.
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail(wrong_type(key, "целым числом"));
    return static_cast<int64_t>(value->get<uint64_t>());
  }
  if (!value->is_number_integer()) return fail(wrong_type(key, "целым числом"));
  return value->get<int64_t>();
}

Outcome<std::optional<int64_t>> get_optional_integer(const Json& object, const char* key) {
  // Presence is checked first, so null reads as empty. A present value of the wrong type is still
  // an error, not an empty result.
  if (member(object, key) == nullptr) return std::optional<int64_t>();
  auto value = get_integer(object, key);
  if (!value) return fail(value.error());
  return std::optional<int64_t>(*value);
}

Outcome<bool> get_flag(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) return fail(wrong_type(key, "true или false"));
  return value->get<bool>();
}

std::optional<int64_t> parse_id(std::string_view text) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Accepts a leading minus ("-3"). Refuses "+3", trailing characters such as "4x", and values out
  // of int64 range.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Result<void, Problem> check_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !text::is_valid_utf8(name))
    return bad_request("Недопустимое имя");
  // The limit is in bytes: a name of 128 two-byte Cyrillic letters is 256 bytes and is refused.
  if (name.size() > 255) return bad_request("Слишком длинное имя");
  return {};
}

}  // namespace korvel::server
