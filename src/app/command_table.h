// The command table: every command the window, korvelctl and the tests may
// call, as data — its name, whether it runs on the worker pool, its arguments
// with their JSON types, and its handler.
//
// Arguments are decoded against the table before any handler runs: a missing
// key or a value of the wrong type refuses the call with the shell's own
// Russian text, so a handler only ever sees arguments of the declared types.
// Keys the table does not name are ignored; a missing key of a "… or null"
// argument reads as null.
//
// Each subsystem adds its commands with its own register_*_commands function
// (see commands.h); a name may be registered only once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backend.h"
#include "common/result.h"

namespace korvel::app {

enum class ArgType { Text, TextOrNull, Boolean, Integer, IntegerOrNull, TextArray, IntegerArray };

struct ArgSpec {
  std::string name;
  ArgType type = ArgType::Text;
};

// Where a command runs: one at a time in call order on the command thread; on
// the worker pool beside the others (Async); or, for file transfers that may
// take as long as the file and the line need, on workers of their own, so
// they never hold up the Async commands (Transfer).
enum class Run { Ordered, Async, Transfer };

// A call's arguments after decoding. Asking for a name the command did not
// declare, or with another type, is a programming error and ends the process.
class Args {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, int64_t, std::optional<int64_t>,
                             std::vector<std::string>, std::vector<int64_t>>;

  const std::string& text(const std::string& name) const;
  const std::optional<std::string>& text_or_null(const std::string& name) const;
  bool boolean(const std::string& name) const;
  int64_t integer(const std::string& name) const;
  const std::optional<int64_t>& integer_or_null(const std::string& name) const;
  const std::vector<std::string>& texts(const std::string& name) const;
  const std::vector<int64_t>& integers(const std::string& name) const;

 private:
  friend Result<Args, std::string> decode_args(const std::string& command, const std::vector<ArgSpec>& specs,
                                               const nlohmann::ordered_json& args);
  template <typename T>
  const T& get(const std::string& name) const;

  std::map<std::string, Value> values_;
};

using Handler = std::function<CommandResult(const Args& args)>;

struct Command {
  std::string name;
  Run run = Run::Ordered;
  std::vector<ArgSpec> args;
  Handler handler;
};

// Decodes `args` (a JSON object; null counts as an empty one) for `command`,
// or answers "Команда <command>: неверный аргумент <key>".
Result<Args, std::string> decode_args(const std::string& command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::ordered_json& args);

// "Неизвестная команда: <name>".
std::string unknown_command_text(const std::string& name);

class CommandTable {
 public:
  // Adds one command; registering a name twice ends the process.
  void add(Command command);
  // The command of that name, or nullptr.
  const Command* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace korvel::app
