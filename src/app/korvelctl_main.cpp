// korvelctl: talks to the running Korvel of this user and data folder
// through its local socket.
//
//   korvelctl COMMAND [JSON-ARGS]   runs one command; prints its JSON result
//                                   (exit 0) or its error text (exit 1)
//   korvelctl --events              prints every event as one JSON line until
//                                   stopped
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/socket_service.h"
#include "platform/dirs.h"
#include "platform/local_socket.h"

namespace {

using Json = nlohmann::ordered_json;
using korvel::app::json_line;

constexpr char kUsage[] =
    "Использование: korvelctl КОМАНДА [АРГУМЕНТЫ-JSON]\n"
    "               korvelctl --events\n";

// Always returns 1, so a failing path can `return say(...)` and use it as the exit status.
int say(const std::string& text) {
  std::cerr << text << "\n";
  return 1;
}

// Any failed step (data folder, socket path, connection) yields null, and each caller reports all
// of them as "Korvel не запущен".
std::shared_ptr<korvel::platform::LocalConnection> connect_to_korvel() {
  auto data_dir = korvel::platform::data_dir();
  if (!data_dir.ok()) return nullptr;
  auto socket = korvel::app::socket_path_for(*data_dir);
  if (!socket.ok()) return nullptr;
  auto connection = korvel::platform::LocalClient::connect(*socket);
  if (!connection.ok()) return nullptr;
  return std::move(*connection);
}

// The next line that parses as JSON; none when Korvel hung up.
std::optional<Json> next_message(korvel::platform::LocalConnection& connection) {
  // A line that does not parse is skipped rather than ending the loop; only an empty `read_line`
  // ends it.
  while (auto line = connection.read_line()) {
    Json message = Json::parse(*line, nullptr, false);
    if (!message.is_discarded()) return message;
  }
  return std::nullopt;
}

int run_command(const std::string& name, const std::string& args_text) {
  // Example: `korvelctl recent` reaches here with "{}" from `main`, while "[1]" parses but is
  // refused because it is not an object.
  Json args = Json::parse(args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return say("Аргументы должны быть объектом JSON: " + args_text);
  auto connection = connect_to_korvel();
  if (!connection) return say("Korvel не запущен");
  if (!connection->write_line(json_line({{"id", 1}, {"command", name}, {"args", args}}))) {
    return say("Korvel не запущен");
  }
  while (auto answer = next_message(*connection)) {
    // Events or other answers may arrive first; only the object whose id is 1, the one sent above,
    // is taken as the answer.
    if (!answer->is_object() || answer->value("id", Json()) != 1) continue;
    if (answer->value("ok", Json()) == true) {
      std::cout << json_line(answer->value("result", Json())) << "\n";
      return 0;
    }
    Json error = answer->value("error", Json());
    // A string error is printed as it is, and any other error value is printed as one JSON line.
    return say(error.is_string() ? error.get<std::string>() : json_line(error));
  }
  return say("Korvel закрыл соединение, не ответив");
}

int print_events() {
  auto connection = connect_to_korvel();
  if (!connection) return say("Korvel не запущен");
  if (!connection->write_line(json_line({{"id", 1}, {"subscribe", "events"}}))) return say("Korvel не запущен");
  while (auto message = next_message(*connection)) {
    // `std::endl` flushes each line, so a reader on a pipe sees every event as it comes.
    if (message->is_object() && message->contains("event")) std::cout << json_line(*message) << std::endl;
  }
  // Reached only when Korvel hangs up, which counts as a normal end.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--events") return print_events();
  // Any other first argument starting with "-" is a usage error with exit 2, and so is `--events`
  // followed by an extra argument.
  if (argc < 2 || argc > 3 || std::string(argv[1]).starts_with("-")) {
    std::cerr << kUsage;
    return 2;
  }
  return run_command(argv[1], argc == 3 ? argv[2] : "{}");
}
