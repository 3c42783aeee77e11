/*
 * Decodes a call's JSON arguments against the command's declared ArgSpecs and keeps the commands
 * by name. decode_args walks the specs in order, converts each key with read_value into one
 * alternative of Args::Value, and stops at the first key that fails with a Russian text naming it.
 * Handlers then read those values through the typed Args accessors, which abort the process on a
 * name or type the command never declared. CommandTable::add aborts on a missing handler or a
 * repeated name, so every misuse shows at registration or on first use, never as a wrong answer.
 */
#include "app/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace korvel::app {
namespace {

// Reserved for programming errors in the table or a handler, never for bad input from the window:
// it prints to stderr and aborts without returning.
[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "command table: %s\n", what.c_str());
  std::abort();
}

// JSON integers the window may send: whole numbers within signed 64 bits.
std::optional<int64_t> read_integer(const nlohmann::ordered_json& value) {
  // The JSON library stores non-negative parsed integers as unsigned, so 9223372036854775808 (one
  // above the int64 maximum) is refused here rather than wrapped to a negative value; a float such
  // as 1.0 matches neither branch and is refused too.
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  // Unsigned values were handled above, so in practice only negative integers get here.
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// Null is accepted only by the two "or null" types; any other JSON kind that does not match gives
// nullopt, which decode_args turns into the user's error text.
std::optional<Args::Value> read_value(ArgType type, const nlohmann::ordered_json& value) {
  switch (type) {
    case ArgType::Text:
      if (value.is_string()) return Args::Value(value.get<std::string>());
      return std::nullopt;
    case ArgType::TextOrNull:
      if (value.is_null()) return Args::Value(std::optional<std::string>());
      if (value.is_string()) return Args::Value(std::optional<std::string>(value.get<std::string>()));
      return std::nullopt;
    case ArgType::Boolean:
      if (value.is_boolean()) return Args::Value(value.get<bool>());
      return std::nullopt;
    case ArgType::Integer:
      if (auto n = read_integer(value)) return Args::Value(*n);
      return std::nullopt;
    case ArgType::IntegerOrNull:
      if (value.is_null()) return Args::Value(std::optional<int64_t>());
      if (auto n = read_integer(value)) return Args::Value(std::optional<int64_t>(*n));
      return std::nullopt;
    case ArgType::TextArray: {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::string> items;
      // One non-string item refuses the whole array; an empty array decodes to an empty vector.
      for (const auto& item : value) {
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
      }
      return Args::Value(std::move(items));
    }
    case ArgType::IntegerArray: {
      if (!value.is_array()) return std::nullopt;
      std::vector<int64_t> items;
      for (const auto& item : value) {
        auto n = read_integer(item);
        if (!n) return std::nullopt;
        items.push_back(*n);
      }
      return Args::Value(std::move(items));
    }
  }
  // Reached only when `type` holds a value outside the enum.
  return std::nullopt;
}

}  // namespace

template <typename T>
const T& Args::get(const std::string& name) const {
  // Returns a reference into values_, valid while this Args lives; e.g. integer("id") on an
  // argument declared TextOrNull aborts instead of returning a value.
  auto found = values_.find(name);
  if (found == values_.end()) misuse("undeclared argument " + name);
  const T* value = std::get_if<T>(&found->second);
  if (!value) misuse("argument " + name + " read with another type");
  return *value;
}

const std::string& Args::text(const std::string& name) const { return get<std::string>(name); }
const std::optional<std::string>& Args::text_or_null(const std::string& name) const {
  return get<std::optional<std::string>>(name);
}
bool Args::boolean(const std::string& name) const { return get<bool>(name); }
int64_t Args::integer(const std::string& name) const { return get<int64_t>(name); }
const std::optional<int64_t>& Args::integer_or_null(const std::string& name) const {
  return get<std::optional<int64_t>>(name);
}
const std::vector<std::string>& Args::texts(const std::string& name) const {
  return get<std::vector<std::string>>(name);
}
const std::vector<int64_t>& Args::integers(const std::string& name) const {
  return get<std::vector<int64_t>>(name);
}

Result<Args, std::string> decode_args(const std::string& command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::ordered_json& args) {
  // An array, string or number as the whole argument set refuses the call before any key is read.
  if (!args.is_null() && !args.is_object()) return fail("Команда " + command + ": неверные аргументы");
  Args decoded;
  for (const auto& spec : specs) {
    std::optional<Args::Value> value;
    if (args.is_object()) {
      auto found = args.find(spec.name);
      if (found != args.end()) value = read_value(spec.type, *found);
    }
    // A missing key, or null arguments, reads as null for "or null" types; a present key of the
    // wrong kind, e.g. {"id": "x"} for IntegerOrNull, stays refused because contains() is true.
    if (!value && (spec.type == ArgType::TextOrNull || spec.type == ArgType::IntegerOrNull) &&
        (args.is_null() || !args.contains(spec.name))) {
      value = read_value(spec.type, nullptr);
    }
    if (!value) return fail("Команда " + command + ": неверный аргумент " + spec.name);
    // emplace keeps the first value, so a spec list naming one key twice decodes it once.
    decoded.values_.emplace(spec.name, std::move(*value));
  }
  return decoded;
}

std::string unknown_command_text(const std::string& name) { return "Неизвестная команда: " + name; }

void CommandTable::add(Command command) {
  if (!command.handler) misuse("command " + command.name + " has no handler");
  // The name is copied first because `command` is moved into the map on the next line and is
  // unusable after.
  std::string name = command.name;
  if (!commands_.emplace(name, std::move(command)).second) misuse("command " + name + " registered twice");
}

const Command* CommandTable::find(const std::string& name) const {
  auto found = commands_.find(name);
  // Map nodes never move, so the pointer stays valid while the table itself lives.
  return found == commands_.end() ? nullptr : &found->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  // Names come out in the map's sorted order, not the order they were registered.
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

}  // namespace korvel::app
